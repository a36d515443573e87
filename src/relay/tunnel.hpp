#pragma once

// WebSocket tunnels: a tunnel offer from the long poll becomes two WebSocket connections, one
// to the service on 127.0.0.1 and one back to the platform for this tunnel, and messages are
// copied between them until either side ends.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/error.hpp"
#include "relay/hooks.hpp"
#include "relay/relay_api.hpp"

namespace agent::relay {

class WsConn;

inline constexpr const char* kTunnelPath = "/api/agent/relay/ws";

struct TunnelOptions {
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(15)};
  std::chrono::milliseconds heal_timeout{std::chrono::seconds(22)};
  std::string extra_ca_file;  // extra trusted CA bundle for wss (tests)
};

// The local paths tried, in order: the offer's path (trimmed; empty or "/" -> "/ws"; a "/"
// put in front when missing), then "/ws" unless that was it, then "/".
std::vector<std::string> tunnelCandidatePaths(std::string_view offer_path);

// base (trailing "/" removed) + "/api/agent/relay/ws?tunnel_id=" + the escaped id, with the
// scheme changed to ws/wss.
std::string tunnelPlatformUrl(std::string_view server_base_url, std::string_view tunnel_id);

// Longest subprotocol offer passed on to a local service.
inline constexpr std::size_t kTunnelSubprotocolLimit = 1024;

// True when `subprotocol` (already trimmed) may go into the local handshake's
// Sec-WebSocket-Protocol header: empty, or a comma-separated list of RFC 9110 tokens with
// optional spaces or tabs around the commas, at most kTunnelSubprotocolLimit bytes. Anything
// else (CR, LF, empty list items, other separators) could change the handshake's meaning.
bool isValidTunnelSubprotocol(std::string_view subprotocol);

// Sets the tunnel up and pipes it; returns when it has ended (no error) or could not be set
// up. Runs on the calling coroutine's strand. Errors:
// "invalid ws tunnel offer"; "invalid ws tunnel offer: bad subprotocol" (Errc::kInvalidArgument,
// nothing dialled); "ws tunnel local_port %q not allowed";
// "dial local ws on :<port> [<paths>]: <cause>"; "dial server ws: <cause> (http <status>)" or
// "dial server ws: <cause>".
[[nodiscard]] boost::asio::awaitable<core::Result<void>> attachWebSocketTunnel(
    core::Context ctx, RelayAPI& api, std::string server_base_url,
    std::optional<WSTunnelOffer> offer, HealLocalPortFn heal_local_port,
    RemapLocalPortFn remap_local_port, TunnelOptions options = {});

// Copies whole messages both ways (same type, text or binary) until one direction fails,
// then closes both network connections without a close message, and returns when both copy
// tasks have ended. Both connections must live on the calling coroutine's strand. The
// context's end also ends the pipe.
boost::asio::awaitable<void> pipeWebSockets(core::Context ctx, std::shared_ptr<WsConn> local,
                                            std::shared_ptr<WsConn> platform);

}  // namespace agent::relay
