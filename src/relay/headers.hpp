#pragma once

// Header handling shared by the relay paths: which request headers from the platform may
// reach a local service, and how response headers travel back (one value per name).

#include <map>
#include <string>
#include <string_view>

#include "core/http_types.hpp"

namespace agent::relay {

// The canonical form of a header name: the first letter and every letter after "-" upper
// case, the rest lower case ("content-type" -> "Content-Type"). A name that is not an
// RFC 9110 token is returned unchanged.
std::string canonicalHeaderKey(std::string_view name);

// Request headers from the platform as they are sent to a local service, under their
// canonical names. Dropped: names that are not tokens, values holding CR, LF or NUL, the
// hop-by-hop and framing headers (Connection, Keep-Alive, Proxy-*, TE, Trailer,
// Transfer-Encoding, Upgrade, Content-Length) and Host: the relay frames the body and names
// the host itself.
core::HttpHeaders relayRequestHeaders(const std::map<std::string, std::string>& headers);

// The first value of every response header, under its canonical name.
std::map<std::string, std::string> firstHeaderValues(const core::HttpHeaders& headers);

}  // namespace agent::relay
