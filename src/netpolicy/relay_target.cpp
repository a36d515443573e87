/*
 * Turns a port or a base URL, together with a request path, into a RelayTarget on an allowed
 * loopback port, or into an error. relayTargetForLocalPort and relayTargetForPort keep the default
 * scheme and host and check only port and path. checkRelayTargetUrl takes a whole URL apart
 * instead, and appendRelayPath then adds the request path to its result. Both routes ask the
 * registry about the port, and the answer holds only for the moment of the call, since a target
 * does not keep a registration alive.
 */
#include "netpolicy/relay_target.hpp"

#include <array>
#include <optional>

#include <fmt/format.h>
#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "core/text.hpp"
#include "netpolicy/ports.hpp"

namespace agent::netpolicy {
namespace {

namespace urls = boost::urls;
using core::Errc;

constexpr std::string_view kForbiddenTarget =
    "forbidden target: only approved loopback service ports are allowed";

// A loopback URL taken apart; `port` is the port text as written ("" when none).
struct LoopbackUrl {
  std::string scheme;
  // Holds the literal that loopbackHost returns, not the host text of the URL.
  std::string host;
  std::string port;
  std::string path;
};

std::string ipv4Text(const std::array<unsigned char, 4>& b) {
  return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

// The loopback address the URL's host stands for, as an IP literal, or nullopt.
std::optional<std::string> loopbackHost(const urls::url_view& url) {
  switch (url.host_type()) {
    case urls::host_type::ipv4: {
      const auto bytes = url.host_ipv4_address().to_bytes();
      if (bytes[0] != 127) return std::nullopt;
      return ipv4Text(bytes);
    }
    case urls::host_type::ipv6: {
      const urls::ipv6_address addr = url.host_ipv6_address();
      if (addr.is_loopback()) return std::string("::1");
      if (addr.is_v4_mapped()) {
        const auto bytes = addr.to_bytes();
        if (bytes[12] != 127) return std::nullopt;
        return ipv4Text({bytes[12], bytes[13], bytes[14], bytes[15]});
      }
      return std::nullopt;
    }
    case urls::host_type::name:
      // Compared in its encoded form: "local%68ost" and "localhost." are not localhost.
      if (core::toLowerAscii(std::string_view(url.encoded_host())) == "localhost") {
        return std::string("127.0.0.1");
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

std::optional<LoopbackUrl> parseLoopbackUrl(std::string_view text) {
  const auto parsed = urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  const urls::url_view url = *parsed;
  // The scheme id ignores letter case, so "HTTP" matches too; the returned struct then gets the
  // lower-case spelling.
  const auto scheme = url.scheme_id();
  if (scheme != urls::scheme::http && scheme != urls::scheme::https) return std::nullopt;
  if (!url.has_authority() || url.encoded_host().empty()) return std::nullopt;
  // A query or fragment in the base would swallow the request path that appendRelayPath adds
  // behind it.
  if (url.has_userinfo() || url.has_query() || url.has_fragment()) return std::nullopt;
  // After an authority the path must be empty or start with "/"; otherwise the text was glued
  // to the host or port ("http://127.0.0.1.evil.test", "http://[::1]x/", "http://h:80x").
  const std::string_view path = url.encoded_path();
  if (!path.empty() && path.front() != '/') return std::nullopt;
  auto host = loopbackHost(url);
  if (!host) return std::nullopt;
  // The parsed view points into the caller's text, so the parts are copied into strings that can
  // outlive it.
  return LoopbackUrl{scheme == urls::scheme::https ? "https" : "http", std::move(*host),
                     std::string(url.port()), std::string(path)};
}

// The URL's explicit port when the registry allows it.
std::optional<std::uint16_t> allowedUrlPort(const LoopbackUrl& url,
                                            const RelayPortRegistry& registry) {
  if (url.port.empty()) return std::nullopt;
  const auto port = parseDecimal(url.port);
  // isAllowed is false outside 1-65535, which is what makes the cast below lossless: "70000" stops
  // here.
  if (!port || !registry.isAllowed(*port)) return std::nullopt;
  return static_cast<std::uint16_t>(*port);
}

// The parameter is unsigned on purpose: where char is signed, bytes from 0x80 up would be negative
// and count as control characters.
bool isForbiddenPathByte(unsigned char c) { return c <= 0x20 || c == 0x7F; }

}  // namespace

std::string RelayTarget::hostPort() const {
  // Only an IPv6 literal contains a colon, and it needs brackets to keep its colons apart from the
  // one before the port.
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string RelayTarget::baseUrl() const { return fmt::format("{}://{}", scheme, hostPort()); }

std::string RelayTarget::url() const { return baseUrl() + path; }

core::Result<std::string> normalizeRelayPath(std::string_view path) {
  // The whole text is checked before the fragment is cut off, so "/a#b c" is an error and not
  // "/a".
  for (const char c : path) {
    if (isForbiddenPathByte(static_cast<unsigned char>(c))) {
      return core::failf(Errc::kInvalidArgument, "invalid relay path {}", core::quote(path));
    }
  }
  // A fragment never travels in an HTTP request.
  const std::string_view kept = path.substr(0, path.find('#'));
  std::string out;
  out.reserve(kept.size() + 1);
  // Also covers a path that starts with its query or fragment: "?q=1" becomes "/?q=1" and "#top"
  // becomes "/".
  if (kept.empty() || kept.front() != '/') out.push_back('/');
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : kept) {
    const auto byte = static_cast<unsigned char>(c);
    // Each high byte is written as two hex digits, upper half first: 0xC3 becomes "%C3". An
    // existing "%" is copied as it is, so "%20" is not escaped twice.
    if (byte >= 0x80) {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

core::Result<std::uint16_t> checkRelayLocalPort(std::string_view local_port,
                                                const RelayPortRegistry& registry) {
  const auto port = parsePortNumber(local_port);
  if (!port || !registry.isAllowed(*port)) {
    return core::failf(Errc::kPermission, "local_port {} not allowed", core::quote(local_port));
  }
  return *port;
}

core::Result<RelayTarget> relayTargetForLocalPort(std::string_view local_port,
                                                  std::string_view path,
                                                  const RelayPortRegistry& registry) {
  // Only a truly empty text gets this error; a blank such as " " goes on to checkRelayLocalPort
  // and fails there with kPermission.
  if (local_port.empty()) return core::fail(Errc::kInvalidArgument, "missing local_port");
  auto port = checkRelayLocalPort(local_port, registry);
  if (!port) return tl::unexpected(std::move(port).error());
  auto request_path = normalizeRelayPath(path);
  if (!request_path) return tl::unexpected(std::move(request_path).error());
  RelayTarget target;
  target.port = *port;
  target.path = std::move(*request_path);
  return target;
}

core::Result<RelayTarget> relayTargetForPort(std::int64_t port, std::string_view path,
                                             const RelayPortRegistry& registry) {
  // This is also the range check for the narrowing cast below, because isAllowed refuses numbers
  // that are not ports.
  if (!registry.isAllowed(port)) {
    return core::failf(Errc::kPermission, "local_port {} not allowed", port);
  }
  auto request_path = normalizeRelayPath(path);
  if (!request_path) return tl::unexpected(std::move(request_path).error());
  RelayTarget target;
  target.port = static_cast<std::uint16_t>(port);
  target.path = std::move(*request_path);
  return target;
}

bool isLoopbackTarget(std::string_view url) { return parseLoopbackUrl(url).has_value(); }

bool isAllowedLoopbackTarget(std::string_view url, const RelayPortRegistry& registry) {
  return checkRelayTargetUrl(url, registry).has_value();
}

core::Result<RelayTarget> checkRelayTargetUrl(std::string_view url,
                                              const RelayPortRegistry& registry) {
  auto parsed = parseLoopbackUrl(url);
  // A refused host and a refused port give the same error, so the caller cannot tell from it which
  // check failed.
  if (!parsed) return core::fail(Errc::kPermission, std::string(kForbiddenTarget));
  const auto port = allowedUrlPort(*parsed, registry);
  if (!port) return core::fail(Errc::kPermission, std::string(kForbiddenTarget));
  RelayTarget target;
  target.scheme = std::move(parsed->scheme);
  target.host = std::move(parsed->host);
  target.port = *port;
  // Trailing slashes go because the path added later starts with its own: "/api/" plus "/v1" gives
  // "/api/v1", not "/api//v1". A bare "/" becomes empty.
  target.path = std::move(parsed->path);
  while (!target.path.empty() && target.path.back() == '/') target.path.pop_back();
  return target;
}

core::Result<RelayTarget> appendRelayPath(RelayTarget base, std::string_view path) {
  auto request_path = normalizeRelayPath(path);
  if (!request_path) return tl::unexpected(std::move(request_path).error());
  // No separator is needed, since a normalised path starts with "/". Prefix "/api" with "v1?x=1"
  // gives "/api/v1?x=1", and with an empty path it gives "/api/".
  base.path += *request_path;
  return base;
}

}  // namespace agent::netpolicy
