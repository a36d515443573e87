#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace agent::core {

// Standard base64 with padding (RFC 4648 section 4).
std::string base64Encode(std::string_view bytes);
// Decodes standard padded base64; nullopt on a length that is not a multiple of 4, a character
// outside the alphabet (white space included) or misplaced padding. Unused low bits of the last
// group are ignored.
std::optional<std::string> base64Decode(std::string_view text);

// Lower-case hexadecimal.
std::string hexEncode(std::string_view bytes);
// Accepts upper or lower case; nullopt on odd length or non-hex characters.
std::optional<std::string> hexDecode(std::string_view text);

// Percent-encodes one URL path segment (everything but RFC 3986 unreserved characters).
std::string escapePathSegment(std::string_view segment);
// application/x-www-form-urlencoded value encoding (space as '+').
std::string escapeQueryValue(std::string_view value);

}  // namespace agent::core
