#pragma once

// Engine addresses (DOCKER_HOST) and the standard client environment.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace agent::docker::engine {

enum class AddressKind { kUnix, kTcp, kNamedPipe };

struct EngineAddress {
  AddressKind kind = AddressKind::kUnix;
  std::string path;        // socket or pipe path (unix, npipe)
  std::string host;        // tcp: host name or address, no brackets
  std::uint16_t port = 0;  // tcp
  std::string base_path;   // tcp: optional path prefix ("/engine"), no trailing "/"
};

inline constexpr std::string_view kDefaultDockerHost = "unix:///var/run/docker.sock";

// Parses "unix:///path", "tcp://host[:port][/base]", "http://…" (as tcp),
// "npipe:////./pipe/name". A tcp address without a port gets 2376 with TLS, else 2375.
// Errors: Errc::kInvalidArgument "parse docker host %q: <reason>".
[[nodiscard]] core::Result<EngineAddress> parseDockerHost(std::string_view text, bool tls);

// "unix /var/run/docker.sock", "tcp 127.0.0.1:2375" (for error texts).
std::string describeAddress(const EngineAddress& a);

}  // namespace agent::docker::engine
