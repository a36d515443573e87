#pragma once

// Checks on the targets of relayed requests. Every relay path (the long poll, the platform
// dialer's streams, WebSocket tunnels) turns what the platform sent into a RelayTarget here
// before it connects anywhere, and connects only to the target's `host` and `port`.
//
// What a target may be:
// - the host is a loopback IP literal taken from the parsed address, never a name: "localhost"
//   becomes 127.0.0.1 (it is never resolved), an IPv4-mapped IPv6 loopback address becomes
//   its IPv4 form, anything else than 127.0.0.0/8 or ::1 is refused;
// - the port is a parsed number that the relay port registry allows (a fixed tenant service
//   port, or one the agent's own services registered); the raw text never reaches the target;
// - the path starts with "/" (one is put in front when missing) and holds no control
//   character, space or DEL (CR, LF and NUL included); a "#fragment" is dropped; bytes above
//   0x7F are percent-encoded.
//
// All functions are pure apart from the registry lookup (its shared lock, briefly); any
// thread or coroutine may call them.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "netpolicy/relay_ports.hpp"

namespace agent::netpolicy {

struct RelayTarget {
  std::string scheme = "http";     // "http" or "https", lower case
  std::string host = "127.0.0.1";  // loopback IP literal, IPv6 without brackets
  std::uint16_t port = 0;
  // Request target (path and query). Starts with "/" in a final target; the base returned by
  // checkRelayTargetUrl holds the URL's path prefix, which may be empty.
  std::string path;

  // "127.0.0.1:8000", or "[::1]:8000" for IPv6.
  [[nodiscard]] std::string hostPort() const;
  // scheme://hostPort(), for logs and Host headers.
  [[nodiscard]] std::string baseUrl() const;
  // baseUrl() + path. For logs: connect to host/port and send `path`, never re-parse this.
  [[nodiscard]] std::string url() const;

  bool operator==(const RelayTarget&) const = default;
};

// Makes a relay request path safe to send as an HTTP request target (rules above). An empty
// path becomes "/".
// Error: kInvalidArgument "invalid relay path %q" (the path as received, quoted).
[[nodiscard]] core::Result<std::string> normalizeRelayPath(std::string_view path);

// A relay job's `local_port` text: trimmed, parsed as a decimal integer, then allowed by the
// registry. Returns the checked port.
// Error: kPermission "local_port %q not allowed" (the text as received, quoted), also for an
// empty or non-numeric text.
[[nodiscard]] core::Result<std::uint16_t> checkRelayLocalPort(
    std::string_view local_port, const RelayPortRegistry& registry = relayPortRegistry());

// The target of a long-poll relay job: "http", 127.0.0.1, the checked port, the normalised
// path. Errors, checked in this order:
// - kInvalidArgument "missing local_port" when `local_port` is empty;
// - kPermission "local_port %q not allowed" (see checkRelayLocalPort);
// - kInvalidArgument "invalid relay path %q" (see normalizeRelayPath).
[[nodiscard]] core::Result<RelayTarget> relayTargetForLocalPort(
    std::string_view local_port, std::string_view path,
    const RelayPortRegistry& registry = relayPortRegistry());

// A target on 127.0.0.1 for a port number the caller already holds (a WebSocket tunnel after
// its own text checks, a port the executor remapped or healed). The port is checked against
// the registry again, so a relay port that was closed meanwhile is refused.
// Errors: kPermission "local_port %d not allowed"; kInvalidArgument "invalid relay path %q".
[[nodiscard]] core::Result<RelayTarget> relayTargetForPort(
    std::int64_t port, std::string_view path,
    const RelayPortRegistry& registry = relayPortRegistry());

// True when `url` is an http or https URL (scheme in any letter case) whose host is
// "localhost" (any letter case) or a loopback IP literal (127.0.0.0/8, [::1], or an
// IPv4-mapped form of 127.0.0.0/8), and that carries nothing a base URL must not carry:
// no user info, query or fragment, and no text glued to the host or port without a "/"
// (such as "http://127.0.0.1.evil.test", which some URL parsers read as host 127.0.0.1).
// The port is not looked at.
[[nodiscard]] bool isLoopbackTarget(std::string_view url);

// isLoopbackTarget, and the URL carries an explicit decimal port that the registry allows.
[[nodiscard]] bool isAllowedLoopbackTarget(std::string_view url,
                                           const RelayPortRegistry& registry = relayPortRegistry());

// Checks a base URL (the dialer's per-request target header or its configured default) as
// isAllowedLoopbackTarget does and returns it as a target whose `path` is the URL's path
// with trailing "/" removed (usually empty). Combine with appendRelayPath.
// Error: kPermission "forbidden target: only approved loopback service ports are allowed".
[[nodiscard]] core::Result<RelayTarget> checkRelayTargetUrl(
    std::string_view url, const RelayPortRegistry& registry = relayPortRegistry());

// The final target: `base` (from checkRelayTargetUrl) with the normalised request path
// appended to its path prefix.
// Error: kInvalidArgument "invalid relay path %q".
[[nodiscard]] core::Result<RelayTarget> appendRelayPath(RelayTarget base, std::string_view path);

}  // namespace agent::netpolicy
