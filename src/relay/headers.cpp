#include "relay/headers.hpp"

#include <set>

#include "core/http_util.hpp"

namespace agent::relay {

namespace http_util = core::http_util;

std::string canonicalHeaderKey(std::string_view name) {
  std::string out(name);
  if (!http_util::isToken(name)) return out;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

namespace {

// RFC 9110 field values: visible characters, obs-text, spaces and tabs. CR, LF and NUL would
// split or cut the header; the other control characters (DEL included) are invalid as well,
// and many servers refuse the whole request for one of them.
bool isFieldValue(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

bool isHopOrFramingHeader(std::string_view name) {
  for (std::string_view dropped : {"Connection", "Keep-Alive", "TE", "Trailer", "Transfer-Encoding",
                                   "Upgrade", "Content-Length", "Host"}) {
    if (http_util::iequals(name, dropped)) return true;
  }
  return http_util::istartsWith(name, "Proxy-");
}

}  // namespace

core::HttpHeaders relayRequestHeaders(const std::map<std::string, std::string>& headers) {
  // ": " and CRLF around each value on the wire.
  constexpr std::size_t kLineOverhead = 4;
  core::HttpHeaders out;
  std::set<std::string> seen;
  std::size_t total = 0;
  for (const auto& [name, value] : headers) {
    if (name.size() > kRelayHeaderNameLimit || value.size() > kRelayHeaderValueLimit) continue;
    if (!http_util::isToken(name) || !isFieldValue(value)) continue;
    if (isHopOrFramingHeader(name)) continue;
    std::string key = canonicalHeaderKey(name);
    // Two spellings of one name ("accept" and "Accept") keep the first in byte order.
    if (!seen.insert(key).second) continue;
    total += key.size() + value.size() + kLineOverhead;
    if (total > kRelayHeadersTotalLimit) break;
    out.emplace_back(std::move(key), value);
  }
  return out;
}

std::map<std::string, std::string> firstHeaderValues(const core::HttpHeaders& headers) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : headers) out.emplace(canonicalHeaderKey(name), value);
  return out;
}

}  // namespace agent::relay
