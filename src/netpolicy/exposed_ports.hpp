#pragma once

// The exposed-port policy: which container ports a job may publish on the host, and how they
// are published. Every function here is pure (constant tables only) and thread-safe.
//
// A job asks for ports as a map from container port key ("8000" or "8000/tcp") to host port
// text ("" lets the engine choose, "8000", or "addr:8000" where only the port counts).
// Infrastructure ports (kBlockedPorts) are never published; only the fixed tenant service
// ports (kAllowedExposePorts) may be published, both as container ports and as fixed host
// ports. Whatever the job writes, bindings are made on 127.0.0.1 only, and the web terminal
// port is left unpublished for terminal jobs (it is reached through the exec relay).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "core/error.hpp"

namespace agent::netpolicy {

// Container port key -> host port text, as a job sends it.
using ExposedPortMap = std::map<std::string, std::string>;

// The container port of a key: trimmed, cut at the first "/", parsed as a decimal integer;
// nullopt unless it is in 1-65535. "8000/tcp" -> 8000, " 8000 " -> 8000, "8000 /tcp" -> none.
[[nodiscard]] std::optional<std::uint16_t> parsePortKey(std::string_view key);

// Checks the host side of an entry. Empty (after trimming) means no fixed host port and
// passes; so does an empty port after the last ":" ("127.0.0.1:"). Otherwise the text after
// the last ":" (trimmed) must be a decimal integer in 1-65535 that is not blocked and is
// allowed. Errors (kInvalidArgument): "invalid port"; "host port %d blocked (%s)";
// "host port %d not allowed".
[[nodiscard]] core::Result<void> validateHostPort(std::string_view host_port);

// Checks every entry of a job's map and returns the map to use: the entries unchanged (keys
// and values as given), or the first violation in key order (kInvalidArgument):
// "tenant port key %q invalid"; "tenant port %d blocked (%s)"; "tenant port %d not allowed";
// "tenant host port %q for container %d: %w" (the host text, the container port, the
// validateHostPort error). An empty map is returned unchanged.
[[nodiscard]] core::Result<ExposedPortMap> filterExposedPorts(const ExposedPortMap& ports);

// One host binding of a container port.
struct PortBinding {
  std::string host_ip = "127.0.0.1";  // always loopback
  std::string host_port;              // decimal text; "0" lets the engine pick a free port

  bool operator==(const PortBinding&) const = default;
};

// Docker's view of published ports: "8000/tcp" -> bindings, plus the exposed port set.
struct PortMappings {
  std::vector<std::string> exposed;                          // sorted, unique: "8000/tcp"
  std::map<std::string, std::vector<PortBinding>> bindings;  // a subset of `exposed`

  // {"8000/tcp": {}, ...} for the container configuration's ExposedPorts.
  [[nodiscard]] boost::json::object exposedPortsJson() const;
  // {"8000/tcp": [{"HostIp": "127.0.0.1", "HostPort": "0"}], ...} for the host
  // configuration's PortBindings.
  [[nodiscard]] boost::json::object portBindingsJson() const;

  bool operator==(const PortMappings&) const = default;
};

// Turns a map (normally filterExposedPorts' result) into exposed ports and loopback bindings.
// Container side: the trimmed key; with a "/", the number is the trimmed text before the
// first "/" and the protocol the trimmed, lower-cased text after it ("tcp" when empty), else
// the protocol is "tcp"; the number must be a port in 1-65535 and the protocol one of tcp,
// udp, sctp. Host side: the trimmed value; "" means "0"; otherwise the trimmed text after the
// last ":" ("" again meaning "0") must be a decimal port number 0-65535, written back in
// canonical decimal. Two keys for the same container port ("8000" and "8000/tcp") give two
// bindings of it. Errors (kInvalidArgument): "invalid container port %q: %w" (the key as
// given) and "invalid host port %q" (the value as given).
[[nodiscard]] core::Result<PortMappings> buildPortMappings(const ExposedPortMap& ports);

// The same mappings without any binding of container port 7681 (any protocol); the port stays
// exposed.
[[nodiscard]] PortMappings stripTtydPortBindings(PortMappings mappings);

// What a container is created with: filterExposedPorts, then buildPortMappings, then, for a
// job that wants the web terminal, stripTtydPortBindings. Errors of the steps unchanged.
[[nodiscard]] core::Result<PortMappings> planPublishedPorts(const ExposedPortMap& ports,
                                                            bool wants_terminal);

}  // namespace agent::netpolicy
