#pragma once

// Small text helpers shared by the HTTP client and server (not part of the public API).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace agent::core::http_util {

char lowerAscii(char c);
std::string lowerAscii(std::string_view text);
bool iequals(std::string_view a, std::string_view b);
bool istartsWith(std::string_view text, std::string_view prefix);
std::string_view trim(std::string_view text);

// RFC 9110 token (header names, methods).
bool isToken(std::string_view text);
// True when a header value holds CR, LF or NUL (which would split or end the header).
bool hasLineBreakOrNul(std::string_view text);

// Decodes %XX escapes (and '+' as space when plus_as_space); nullopt on a malformed escape.
std::optional<std::string> percentDecode(std::string_view text, bool plus_as_space);

// The first value of `key` in a form-encoded query ("a=1&b=x%20y"), decoded ('+' as space);
// "" for a key without '=' or with a malformed value, nullopt when the key is absent.
std::optional<std::string> queryValue(std::string_view query, std::string_view key);

// Standard padded base64 (for Basic credentials).
std::string base64(std::string_view bytes);

// True for "localhost" (and names under ".localhost"), 127.0.0.0/8, ::1 and the IPv4-mapped
// form of a 127/8 address. `host` carries no brackets.
bool isLoopbackHost(std::string_view host);

// True for a host name as resolvers and Host headers take it: ASCII letters, digits, '-',
// '_' and '.', not empty. A URL's host is percent-decoded; "%00", "%0d%0a" or "%2f" in it
// would otherwise cut the name the resolver sees or split the header.
bool isHostName(std::string_view host);

// "host:port", with brackets around an IPv6 literal.
std::string joinHostPort(std::string_view host, std::uint16_t port);

}  // namespace agent::core::http_util
