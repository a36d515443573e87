#pragma once

#include <string>
#include <string_view>

namespace agent::core {

// Returns text with every invalid UTF-8 sequence replaced by U+FFFD (one replacement per
// maximal invalid subpart, as Go and WHATWG do).
std::string toValidUtf8(std::string_view text);

// Cuts text to at most max_bytes without splitting a UTF-8 character: the cut moves back to
// the start of the character that would be split. The result is then made valid UTF-8.
std::string truncateUtf8(std::string_view text, std::size_t max_bytes);

// Trims ASCII white space (space, \t, \n, \r, \v, \f) from both ends.
std::string_view trimSpace(std::string_view text);

std::string toLowerAscii(std::string_view text);
std::string toUpperAscii(std::string_view text);

// Go-style %q quoting: double quotes, backslash escapes for ", \, control characters
// (\n, \t, \r, \xNN or \u00NN), printable UTF-8 kept as is.
std::string quote(std::string_view text);

}  // namespace agent::core
