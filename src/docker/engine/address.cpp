/*
 * Turns the text of a Docker host setting into an EngineAddress and renders such an address as a
 * short label. parseDockerHost() settles the scheme first: unix and npipe keep the whole remainder
 * as a path, while tcp, http and https share one parser for host, port and base path. Rejected
 * input leaves through bad(), which quotes the text as it was given. No state is kept between
 * calls.
 */
#include "docker/engine/address.hpp"

#include <charconv>

#include <fmt/format.h>

#include "core/text.hpp"

namespace agent::docker::engine {

namespace {

core::Result<EngineAddress> bad(std::string_view text, std::string_view why) {
  return core::failf(core::Errc::kInvalidArgument, "parse docker host {}: {}", core::quote(text),
                     why);
}

}  // namespace

core::Result<EngineAddress> parseDockerHost(std::string_view text, bool tls) {
  std::string_view t = core::trimSpace(text);
  // Blank input is no error: the default replaces it and runs through the same checks below.
  if (t.empty()) t = kDefaultDockerHost;
  auto sep = t.find("://");
  if (sep == std::string_view::npos) return bad(text, "missing scheme");
  std::string scheme = core::toLowerAscii(t.substr(0, sep));
  std::string_view rest = t.substr(sep + 3);
  EngineAddress a;
  if (scheme == "unix") {
    if (rest.empty() || rest.front() != '/') return bad(text, "unix socket path must be absolute");
    a.kind = AddressKind::kUnix;
    a.path = std::string(rest);
    return a;
  }
  if (scheme == "npipe") {
    if (rest.empty()) return bad(text, "empty pipe path");
    a.kind = AddressKind::kNamedPipe;
    a.path = std::string(rest);
    return a;
  }
  if (scheme != "tcp" && scheme != "http" && scheme != "https") {
    return bad(text, fmt::format("unsupported scheme {}", core::quote(scheme)));
  }
  a.kind = AddressKind::kTcp;
  std::string_view hostport = rest;
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    hostport = rest.substr(0, slash);
    // "h:1/engine//" gives base "/engine"; a lone "/" shrinks to an empty base.
    std::string_view base = rest.substr(slash);
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    a.base_path = std::string(base);
  }
  if (hostport.empty()) return bad(text, "missing host");
  std::string_view host = hostport;
  std::string_view port;
  if (hostport.front() == '[') {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return bad(text, "unterminated [ in host");
    // For "[::1]:2375" close is 4, so the host is the 3 characters "::1" and after is ":2375".
    host = hostport.substr(1, close - 1);
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad(text, "unexpected text after ]");
      port = after.substr(1);
    }
  } else if (auto colon = hostport.rfind(':'); colon != std::string_view::npos) {
    // In "::1:2375" the first and last colon differ, so host and port could not be told apart.
    if (hostport.find(':') != colon) return bad(text, "IPv6 addresses need brackets");
    host = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
  }
  if (host.empty()) return bad(text, "missing host");
  a.host = std::string(host);
  if (port.empty()) {
    a.port = static_cast<std::uint16_t>(tls || scheme == "https" ? 2376 : 2375);
  } else {
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The ptr test refuses trailing text such as "80x". The upper bound must precede the cast,
    // which would turn 70000 into 4464.
    if (ec != std::errc() || ptr != port.data() + port.size() || value == 0 || value > 65535) {
      return bad(text, fmt::format("invalid port {}", core::quote(port)));
    }
    a.port = static_cast<std::uint16_t>(value);
  }
  return a;
}

std::string describeAddress(const EngineAddress& a) {
  switch (a.kind) {
    case AddressKind::kUnix:
      return fmt::format("unix {}", a.path);
    case AddressKind::kNamedPipe:
      return fmt::format("npipe {}", a.path);
    case AddressKind::kTcp:
      if (a.host.find(':') != std::string::npos) return fmt::format("tcp [{}]:{}", a.host, a.port);
      return fmt::format("tcp {}:{}", a.host, a.port);
  }
  return "unknown";
}

}  // namespace agent::docker::engine
