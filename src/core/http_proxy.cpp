/*
 * Decides from environment variables whether a request goes through a proxy, and through which
 * one. proxyEnvFromProcess takes a snapshot of the settings, and proxyFor picks one by the
 * target's scheme. It then rules out the direct cases, an empty setting, a loopback host or a
 * noProxyMatches hit, before it parses the proxy URL. A malformed setting therefore goes
 * unreported for targets that connect directly.
 */
#include "core/http_proxy.hpp"

#include <cstdlib>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "core/http_util.hpp"

namespace agent::core::http_proxy {

namespace asio = boost::asio;
using http_util::iequals;
using http_util::lowerAscii;
using http_util::trim;

namespace {

// The upper-case name wins, but a value left empty by trim counts as unset, so a blank HTTP_PROXY
// falls through to http_proxy. The result is a copy, since later changes to the environment may
// invalidate getenv's pointer.
std::string envFirst(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    if (const char* v = std::getenv(name)) {
      std::string_view value = trim(v);
      if (!value.empty()) return std::string(value);
    }
  }
  return {};
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
  // Five digits keep the sum at 99999 or less, so it cannot overflow; the range check below then
  // refuses values such as 65536.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Splits "host", "host:port", "[v6]" or "[v6]:port"; a bare IPv6 literal has no port.
void splitEntry(std::string_view entry, std::string_view& host, std::string_view& port) {
  host = entry;
  port = {};
  if (entry.starts_with('[')) {
    auto close = entry.find(']');
    // Without a closing bracket the whole entry stays the host, bracket included.
    if (close == std::string_view::npos) return;
    // For "[::1]:8080" the bracket closes at index 4, which gives host "::1" and port "8080".
    host = entry.substr(1, close - 1);
    if (close + 1 < entry.size() && entry[close + 1] == ':') port = entry.substr(close + 2);
    return;
  }
  // Splits only when the first and last colon are the same one: "a.test:80" is divided, while
  // "fe80::1" stays whole.
  auto colon = entry.rfind(':');
  if (colon != std::string_view::npos && entry.find(':') == colon) {
    host = entry.substr(0, colon);
    port = entry.substr(colon + 1);
  }
}

// The target's address family picks the parser, so a range of the other family fails to parse and
// does not match.
bool matchesCidr(std::string_view cidr, const asio::ip::address& addr) {
  boost::system::error_code ec;
  std::string text(cidr);
  if (addr.is_v4()) {
    auto net = asio::ip::make_network_v4(text, ec);
    if (ec) return false;
    auto mask = net.netmask().to_uint();
    return (addr.to_v4().to_uint() & mask) == (net.address().to_uint() & mask);
  }
  auto net = asio::ip::make_network_v6(text, ec);
  if (ec) return false;
  auto want = net.network().to_bytes();
  auto have = addr.to_v6().to_bytes();
  unsigned bits = net.prefix_length();
  // Compares prefix bits byte by byte. A /20 takes 8, 8 and then 4 bits, the last with mask 0xF0;
  // a /0 compares nothing and matches any IPv6 address.
  for (std::size_t i = 0; i < have.size() && bits > 0; ++i) {
    unsigned take = bits >= 8 ? 8u : bits;
    auto mask = static_cast<unsigned char>(0xFFu << (8 - take));
    if ((have[i] & mask) != (want[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

}  // namespace

ProxyEnv proxyEnvFromProcess() {
  ProxyEnv env;
  env.http_proxy = envFirst("HTTP_PROXY", "http_proxy");
  env.https_proxy = envFirst("HTTPS_PROXY", "https_proxy");
  env.no_proxy = envFirst("NO_PROXY", "no_proxy");
  return env;
}

bool noProxyMatches(std::string_view no_proxy, std::string_view host, std::uint16_t port) {
  std::string target = lowerAscii(host);
  // "a.test." and "a.test" name the same host; entries lose their final dot below as well.
  if (!target.empty() && target.back() == '.') target.pop_back();
  boost::system::error_code ec;
  auto target_addr = asio::ip::make_address(target, ec);
  // Saved now because ec is reused for each entry in the loop.
  bool target_is_ip = !ec;

  std::string_view rest = no_proxy;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view raw = trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (raw.empty()) continue;
    if (raw == "*") return true;
    std::string entry = lowerAscii(raw);

    // Ranges are settled here and never reach the port handling below.
    if (entry.find('/') != std::string::npos) {
      if (target_is_ip && matchesCidr(entry, target_addr)) return true;
      continue;
    }
    std::string_view entry_host;
    std::string_view entry_port;
    splitEntry(entry, entry_host, entry_port);
    // An entry with an empty port, such as "a.test:", applies to every port.
    if (!entry_port.empty()) {
      auto p = parsePort(entry_port);
      if (!p || *p != port) continue;
    }
    // Drops only the star, so "*.a.test" becomes ".a.test" and both spellings take the same path.
    if (entry_host.starts_with("*.")) entry_host.remove_prefix(1);
    const bool subdomains_only = entry_host.starts_with('.');
    if (subdomains_only) entry_host.remove_prefix(1);
    if (!entry_host.empty() && entry_host.back() == '.') entry_host.remove_suffix(1);
    if (entry_host.empty()) continue;

    // Addresses are compared by value, so different spellings of one IPv6 address match. The
    // `continue` keeps an address entry from being tried as a domain suffix.
    auto entry_addr = asio::ip::make_address(std::string(entry_host), ec);
    if (!ec) {
      if (target_is_ip && entry_addr == target_addr) return true;
      continue;
    }
    if (!subdomains_only && target == entry_host) return true;
    // The character before the suffix must be a dot: "api.example.com" matches "example.com", but
    // "notexample.com" does not. The size test keeps that index from wrapping below zero.
    if (target.size() > entry_host.size() && std::string_view(target).ends_with(entry_host) &&
        target[target.size() - entry_host.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

Result<std::optional<Proxy>> proxyFor(const ProxyEnv& env, std::string_view scheme,
                                      std::string_view host, std::uint16_t port) {
  const std::string& setting = iequals(scheme, "https") ? env.https_proxy : env.http_proxy;
  if (setting.empty()) return std::optional<Proxy>();
  if (http_util::isLoopbackHost(host)) return std::optional<Proxy>();
  if (noProxyMatches(env.no_proxy, host, port)) return std::optional<Proxy>();

  std::string text = setting;
  // Without this, "proxy.test:3128" would be read as a URL whose scheme is "proxy.test".
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto parsed = boost::urls::parse_absolute_uri(text);
  // The message leaves out the setting, which may contain a password.
  if (!parsed) return fail(Errc::kInvalidArgument, "invalid proxy URL");
  const auto& u = *parsed;
  if (!iequals(u.scheme(), "http")) {
    return failf(Errc::kInvalidArgument, "unsupported proxy scheme {}", std::string(u.scheme()));
  }
  Proxy proxy;
  proxy.host = u.host_address();
  if (proxy.host.empty()) return fail(Errc::kInvalidArgument, "invalid proxy URL: no host");
  proxy.port = 80;
  // Stricter than for request URLs: a colon with no port after it is an error here, not the
  // default.
  if (u.has_port()) {
    auto p = parsePort(u.port());
    if (!p) return fail(Errc::kInvalidArgument, "invalid proxy URL: bad port");
    proxy.port = *p;
  }
  if (u.has_userinfo()) {
    std::string credentials = u.user();
    credentials += ":";
    if (u.has_password()) credentials += u.password();
    proxy.authorization = "Basic " + http_util::base64(credentials);
  }
  return std::optional<Proxy>(std::move(proxy));
}

}  // namespace agent::core::http_proxy
