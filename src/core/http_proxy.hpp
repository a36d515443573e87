#pragma once

// Proxy selection from the environment for the HTTP client (not part of the public API).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace agent::core::http_proxy {

// The proxy variables, read once per request.
struct ProxyEnv {
  std::string http_proxy;   // HTTP_PROXY, else http_proxy
  std::string https_proxy;  // HTTPS_PROXY, else https_proxy
  std::string no_proxy;     // NO_PROXY, else no_proxy
};

ProxyEnv proxyEnvFromProcess();

struct Proxy {
  std::string host;  // no brackets
  std::uint16_t port = 0;
  std::string authorization;  // "Basic ..." from the proxy URL's user info, or empty
};

// The proxy for a request to scheme://host:port, nullopt for a direct connection. Loopback
// targets and targets listed in NO_PROXY go direct. A malformed proxy setting is an error
// (kInvalidArgument) rather than a silent direct connection.
[[nodiscard]] Result<std::optional<Proxy>> proxyFor(const ProxyEnv& env, std::string_view scheme,
                                                    std::string_view host, std::uint16_t port);

// True when NO_PROXY exempts host:port: "*" exempts everything; otherwise comma-separated
// entries, each a host name (matching itself and its sub-domains; with a leading "." or "*."
// only its sub-domains), an IP address or a CIDR range, names and addresses optionally with
// ":port".
bool noProxyMatches(std::string_view no_proxy, std::string_view host, std::uint16_t port);

}  // namespace agent::core::http_proxy
