#pragma once

// Header handling shared by the relay paths: which request headers from the platform may
// reach a local service, and how response headers travel back (one value per name).

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "core/http_types.hpp"

namespace agent::relay {

// The canonical form of a header name: the first letter and every letter after "-" upper
// case, the rest lower case ("content-type" -> "Content-Type"). A name that is not an
// RFC 9110 token is returned unchanged.
std::string canonicalHeaderKey(std::string_view name);

// Size caps of relayed request headers. They sit far below what the HTTP writer accepts
// (a field name or value under 64 KiB) and below the header limits of common servers, so no
// header the platform sends can make building the local request fail.
inline constexpr std::size_t kRelayHeaderNameLimit = 256;
inline constexpr std::size_t kRelayHeaderValueLimit = 8 * 1024;
// All relayed header lines together, as written ("Name: value" and CRLF).
inline constexpr std::size_t kRelayHeadersTotalLimit = 64 * 1024;

// Request headers from the platform as they are sent to a local service, under their
// canonical names, in the map's order. Dropped: names that are not tokens, values holding a
// control character other than a tab (CR, LF, NUL and DEL included), the hop-by-hop and framing
// headers (Connection, Keep-Alive, Proxy-*, TE, Trailer, Transfer-Encoding, Upgrade,
// Content-Length) and Host: the relay frames the body and names the host itself. Also dropped: a
// name longer than kRelayHeaderNameLimit or a value longer than kRelayHeaderValueLimit; and once
// the next kept header would take the written lines past kRelayHeadersTotalLimit, that header and
// all after it.
core::HttpHeaders relayRequestHeaders(const std::map<std::string, std::string>& headers);

// The first value of every response header, under its canonical name.
std::map<std::string, std::string> firstHeaderValues(const core::HttpHeaders& headers);

}  // namespace agent::relay
