/*
 * Decides which ports a job may publish and turns them into the exposed set and host bindings that
 * Docker is given. planPublishedPorts runs the whole path: filterExposedPorts refuses the map at
 * its first bad entry, buildPortMappings rewrites the remaining text in canonical form, and
 * stripTtydPortBindings drops the terminal's bindings when asked. That order matters, because
 * buildPortMappings checks only syntax and range and knows nothing of blocked or allowed ports. No
 * state is kept between calls.
 */
#include "netpolicy/exposed_ports.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <boost/json/array.hpp>

#include "core/text.hpp"
#include "netpolicy/ports.hpp"

namespace agent::netpolicy {
namespace {

using core::Errc;

// The trimmed text after the last ":" (all of it when there is none).
std::string_view portPart(std::string_view host_port) {
  // Searching from the end keeps the colons of an IPv6 address on the address side: "[::1]:8000"
  // gives "8000".
  const auto colon = host_port.rfind(':');
  if (colon != std::string_view::npos) host_port.remove_prefix(colon + 1);
  return core::trimSpace(host_port);
}

// "8000/tcp" form of a container port key, or the reason it is not one.
core::Result<std::string> containerPortName(std::string_view key) {
  const std::string_view trimmed = core::trimSpace(key);
  std::string_view number = trimmed;
  std::string protocol = "tcp";
  const auto slash = trimmed.find('/');
  if (slash != std::string_view::npos) {
    // The second trim lets "8000 /tcp" through here, although parsePortKey refuses it; in
    // planPublishedPorts the stricter check has already run.
    number = core::trimSpace(trimmed.substr(0, slash));
    protocol = core::toLowerAscii(core::trimSpace(trimmed.substr(slash + 1)));
    if (protocol.empty()) protocol = "tcp";
  }
  const auto port = parseDecimal(number);
  if (!port || *port < 1 || *port > 65535) {
    return core::failf(Errc::kInvalidArgument, "invalid port number {}", core::quote(number));
  }
  if (protocol != "tcp" && protocol != "udp" && protocol != "sctp") {
    return core::failf(Errc::kInvalidArgument, "unknown protocol {}", core::quote(protocol));
  }
  // Printing the parsed number rather than the text gives equal ports equal names: "+08000" and
  // "8000" both become "8000/tcp", so buildPortMappings can group them.
  return fmt::format("{}/{}", *port, protocol);
}

// Canonical host port text ("0" for none), or nullopt when it is not a port number.
std::optional<std::string> hostPortText(std::string_view value) {
  const std::string_view trimmed = core::trimSpace(value);
  if (trimmed.empty()) return std::string("0");
  const std::string_view number = portPart(trimmed);
  if (number.empty()) return std::string("0");
  const auto port = parseDecimal(number);
  // Zero passes here because "0" is also the form for "no fixed port". validateHostPort refuses a
  // written "0", so behind the filter a "0" comes only from an empty value or an empty port part.
  if (!port || *port < 0 || *port > 65535) return std::nullopt;
  return std::to_string(*port);
}

// Container port number of a "8000/tcp" name.
std::string_view portNumberOf(std::string_view name) { return name.substr(0, name.find('/')); }

}  // namespace

std::optional<std::uint16_t> parsePortKey(std::string_view key) {
  std::string_view text = core::trimSpace(key);
  // Without a "/" find returns npos and substr keeps the whole text. What follows the "/" is not
  // looked at: "8000/xyz" yields 8000 here and fails later in containerPortName.
  text = text.substr(0, text.find('/'));
  const auto port = parseDecimal(text);
  if (!port || *port < 1 || *port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*port);
}

core::Result<void> validateHostPort(std::string_view host_port) {
  const std::string_view trimmed = core::trimSpace(host_port);
  if (trimmed.empty()) return core::ok();
  const std::string_view number = portPart(trimmed);
  if (number.empty()) return core::ok();
  const auto port = parseDecimal(number);
  if (!port || *port < 1 || *port > 65535) {
    return core::fail(Errc::kInvalidArgument, "invalid port");
  }
  // Asked before the allow list so that the error can name the service: 5432 reports "blocked
  // (postgres)" instead of the vaguer "not allowed". The two tables share no port, so the order
  // changes the message but not the outcome.
  if (const auto name = blockedPortName(*port)) {
    return core::failf(Errc::kInvalidArgument, "host port {} blocked ({})", *port, *name);
  }
  if (!isAllowedExposePort(*port)) {
    return core::failf(Errc::kInvalidArgument, "host port {} not allowed", *port);
  }
  return core::ok();
}

core::Result<ExposedPortMap> filterExposedPorts(const ExposedPortMap& ports) {
  if (ports.empty()) return ports;
  ExposedPortMap out;
  for (const auto& [key, host_port] : ports) {
    const auto port = parsePortKey(key);
    if (!port) {
      return core::failf(Errc::kInvalidArgument, "tenant port key {} invalid", core::quote(key));
    }
    if (const auto name = blockedPortName(*port)) {
      return core::failf(Errc::kInvalidArgument, "tenant port {} blocked ({})", *port, *name);
    }
    if (!isAllowedExposePort(*port)) {
      return core::failf(Errc::kInvalidArgument, "tenant port {} not allowed", *port);
    }
    if (auto valid = validateHostPort(host_port); !valid) {
      return core::failf(Errc::kInvalidArgument, "tenant host port {} for container {}: {}",
                         core::quote(host_port), *port, valid.error().message());
    }
    // The key is kept as written, so "8000" and "8000/tcp" remain two entries here and meet only
    // in buildPortMappings.
    out.emplace(key, host_port);
  }
  return out;
}

boost::json::object PortMappings::exposedPortsJson() const {
  boost::json::object out;
  // Docker reads this object as a set: the keys carry the information and the values stay empty.
  for (const auto& name : exposed) out.emplace(name, boost::json::object());
  return out;
}

boost::json::object PortMappings::portBindingsJson() const {
  boost::json::object out;
  for (const auto& [name, list] : bindings) {
    boost::json::array items;
    for (const auto& binding : list) {
      // HostPort goes out as a JSON string, not a number, which is the form Docker's API expects.
      items.push_back(
          boost::json::object{{"HostIp", binding.host_ip}, {"HostPort", binding.host_port}});
    }
    out.emplace(name, std::move(items));
  }
  return out;
}

core::Result<PortMappings> buildPortMappings(const ExposedPortMap& ports) {
  PortMappings out;
  for (const auto& [key, value] : ports) {
    auto name = containerPortName(key);
    if (!name) {
      return core::failf(Errc::kInvalidArgument, "invalid container port {}: {}", core::quote(key),
                         name.error().message());
    }
    auto host_port = hostPortText(value);
    if (!host_port) {
      return core::failf(Errc::kInvalidArgument, "invalid host port {}", core::quote(value));
    }
    out.exposed.push_back(*name);
    out.bindings[*name].push_back(PortBinding{"127.0.0.1", std::move(*host_port)});
  }
  std::sort(out.exposed.begin(), out.exposed.end());
  // std::unique removes only neighbouring duplicates, so the sort has to come first. The order is
  // that of text, not of numbers: "11434/tcp" comes before "5000/tcp".
  out.exposed.erase(std::unique(out.exposed.begin(), out.exposed.end()), out.exposed.end());
  return out;
}

PortMappings stripTtydPortBindings(PortMappings mappings) {
  const std::string terminal = std::to_string(kTerminalPort);
  // The comparison is between texts, so it relies on names holding canonical decimals, as
  // containerPortName writes them.
  std::erase_if(mappings.bindings,
                [&terminal](const auto& entry) { return portNumberOf(entry.first) == terminal; });
  return mappings;
}

core::Result<PortMappings> planPublishedPorts(const ExposedPortMap& ports, bool wants_terminal) {
  auto filtered = filterExposedPorts(ports);
  // The error has to be wrapped again because this Result carries a different value type from the
  // one returned; the Result of buildPortMappings can be returned as it is.
  if (!filtered) return tl::unexpected(std::move(filtered).error());
  auto mappings = buildPortMappings(*filtered);
  if (!mappings) return mappings;
  if (wants_terminal) return stripTtydPortBindings(std::move(*mappings));
  return mappings;
}

}  // namespace agent::netpolicy
