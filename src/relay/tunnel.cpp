#include "relay/tunnel.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/encoding.hpp"
#include "core/http_util.hpp"
#include "core/text.hpp"
#include "netpolicy/ports.hpp"
#include "netpolicy/relay_target.hpp"
#include "relay/ws_conn.hpp"

namespace agent::relay {

namespace asio = boost::asio;
using core::Errc;

std::vector<std::string> tunnelCandidatePaths(std::string_view offer_path) {
  std::string local(core::trimSpace(offer_path));
  // For example, "chat" gives "/chat", "/ws", "/", while a blank path or "/" gives just "/ws",
  // "/".
  if (local.empty() || local == "/") local = "/ws";
  if (local.front() != '/') local.insert(local.begin(), '/');
  std::vector<std::string> out{local};
  if (local != "/ws") out.emplace_back("/ws");
  out.emplace_back("/");
  return out;
}

std::string tunnelPlatformUrl(std::string_view server_base_url, std::string_view tunnel_id) {
  std::string base(server_base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return toWebSocketUrl(base + kTunnelPath + "?tunnel_id=" + core::escapeQueryValue(tunnel_id));
}

namespace {

// Spaces and tabs only: a trimmed CR or LF would still be sent inside the header.
std::string_view trimOws(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

bool isValidTunnelSubprotocol(std::string_view subprotocol) {
  if (subprotocol.size() > kTunnelSubprotocolLimit) return false;
  // Empty means that no subprotocol is offered. It has to be accepted here, because the loop below
  // treats an empty item as an error.
  if (subprotocol.empty()) return true;
  for (;;) {
    const std::size_t comma = subprotocol.find(',');
    // Without a comma, substr takes the whole rest. "a, b" is checked as "a" and then "b"; "a,"
    // leaves an empty last item, which is refused.
    const std::string_view item = trimOws(subprotocol.substr(0, comma));
    if (!core::http_util::isToken(item)) return false;
    if (comma == std::string_view::npos) return true;
    subprotocol.remove_prefix(comma + 1);
  }
}

namespace {

// Used in the dial error text, for example "[/chat /ws /]".
std::string listPaths(const std::vector<std::string>& paths) {
  std::string out = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += paths[i];
  }
  out.push_back(']');
  return out;
}

// Tries the candidate paths in order on 127.0.0.1:port; the first handshake wins.
asio::awaitable<core::Result<std::shared_ptr<WsConn>>> dialLocal(
    core::Context ctx, std::uint16_t port, const std::vector<std::string>& paths,
    const std::string& subprotocol, const TunnelOptions& options) {
  // Survives only when the list is empty. Otherwise each failed attempt overwrites it, so the
  // caller gets the error of the last path tried.
  core::Error last(Errc::kIo, "no candidate path");
  for (const auto& path : paths) {
    // Checked again per attempt: a relay port closed meanwhile is refused.
    auto target = netpolicy::relayTargetForPort(port, path);
    if (!target) {
      last = target.error();
      continue;
    }
    // The platform's authentication headers are not put in these options, so they do not go to the
    // local service.
    WsDialOptions dial;
    dial.handshake_timeout = options.handshake_timeout;
    dial.subprotocol = subprotocol;
    const std::string url = "ws://" + target->hostPort() + target->path;
    WsDialResult r = co_await WsConn::dial(ctx, url, std::move(dial));
    if (r.conn) co_return std::move(r.conn);
    // A non-zero status shows that something answered on the port but declined the upgrade on this
    // path. The error is set whenever dial() returns no connection, so it can be dereferenced.
    last = r.http_status != 0
               ? core::Error(r.error->code(),
                             fmt::format("{} (http {})", r.error->message(), r.http_status))
               : *r.error;
  }
  co_return core::fail(last);
}

struct PipeState {
  explicit PipeState(const asio::any_io_executor& ex)
      : wake(ex, asio::steady_timer::time_point::max()) {}
  // Never expires by itself; cancelling it wakes the waiter. A cancel with nobody waiting is lost,
  // so waiters must test their condition before each wait.
  asio::steady_timer wake;
  int finished = 0;
};

// The next read starts only after the write has completed. That keeps `msg` alive for the write,
// lets a slow receiver hold back the sender, and leaves each connection with at most one read and
// one write pending across the two directions.
asio::awaitable<void> copyMessages(std::shared_ptr<WsConn> from, std::shared_ptr<WsConn> to,
                                   std::shared_ptr<PipeState> state) {
  for (;;) {
    auto msg = co_await from->read();
    if (!msg) break;
    auto written = co_await to->write(msg->text, msg->data);
    if (!written) break;
  }
  // Counted before the wake-up, so the waiter sees the new value when it tests again.
  ++state->finished;
  state->wake.cancel();
}

}  // namespace

asio::awaitable<void> pipeWebSockets(core::Context ctx, std::shared_ptr<WsConn> local,
                                     std::shared_ptr<WsConn> platform) {
  auto strand = co_await asio::this_coro::executor;
  auto state = std::make_shared<PipeState>(strand);
  // Each direction counts as finished however it ends, so the wait below always returns.
  const auto on_end = [state](std::exception_ptr e) {
    // A null pointer means copyMessages returned normally and has counted itself. Counting it
    // twice would let the final wait end while the other direction is still running.
    if (!e) return;
    ++state->finished;
    state->wake.cancel();
  };
  asio::co_spawn(strand, copyMessages(local, platform, state), on_end);
  asio::co_spawn(strand, copyMessages(platform, local, state), on_end);
  std::weak_ptr<PipeState> weak = state;
  // The callback holds the state weakly, so one that runs after the pipe has ended finds nothing
  // to cancel. It posts because the timer must be touched only on the strand, whichever thread
  // ends the context.
  core::Subscription sub = ctx.onDone([weak, strand] {
    asio::post(strand, [weak] {
      if (auto s = weak.lock()) s->wake.cancel();
    });
  });
  while (state->finished < 1 && !ctx.done()) {
    auto [ec] = co_await state->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
  // Both connections are written only on this strand, so closing here never interleaves
  // with a write. No close message goes out: the peer sees the connection drop.
  local->close();
  platform->close();
  // Closing makes the pending read or write of each copy task fail, so both come to an end. The
  // context is not tested here, since its end must not cut this wait short.
  while (state->finished < 2) {
    auto [ec] = co_await state->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
}

asio::awaitable<core::Result<void>> attachWebSocketTunnel(core::Context ctx, RelayAPI& api,
                                                          std::string server_base_url,
                                                          std::optional<WSTunnelOffer> offer,
                                                          HealLocalPortFn heal_local_port,
                                                          RemapLocalPortFn remap_local_port,
                                                          TunnelOptions options) {
  if (!offer || offer->local_port.empty()) {
    co_return core::fail(Errc::kInvalidArgument, "invalid ws tunnel offer");
  }
  // Checked before anything is dialled: the offer's value becomes a handshake header.
  const std::string subprotocol(core::trimSpace(offer->subprotocol));
  if (!isValidTunnelSubprotocol(subprotocol)) {
    co_return core::fail(Errc::kInvalidArgument, "invalid ws tunnel offer: bad subprotocol");
  }
  std::string local_port = offer->local_port;
  // The remap hook is optional, and a blank answer keeps the offered port.
  if (remap_local_port) {
    const std::string remapped(core::trimSpace(remap_local_port(local_port)));
    if (!remapped.empty()) local_port = remapped;
  }
  auto port = netpolicy::parsePortNumber(local_port);
  // The check applies to the port after remapping, not to the one in the offer.
  if (!port || !netpolicy::isAllowedRelayLocalPort(*port)) {
    co_return core::failf(Errc::kPermission, "ws tunnel local_port {} not allowed",
                          core::quote(local_port));
  }
  const std::vector<std::string> paths = tunnelCandidatePaths(offer->path);
  const std::string platform_url = tunnelPlatformUrl(server_base_url, offer->id);
  core::HttpHeaders platform_headers;
  api.setRelayHeaders(platform_headers);

  auto local = co_await dialLocal(ctx, *port, paths, subprotocol, options);
  // Healing is tried at most once, and not at all when the context has already ended.
  if (!local && heal_local_port && !ctx.done()) {
    // Healing runs under its own time limit, not under the tunnel's context. The dial after it
    // uses `ctx` again.
    core::Context heal_ctx = core::Context::background().withTimeout(options.heal_timeout);
    auto healed = co_await heal_local_port(heal_ctx, local_port);
    if (healed) {
      const std::string fresh(core::trimSpace(*healed));
      auto fresh_port = netpolicy::parsePortNumber(fresh);
      // The text and the number change together, because the error message below prints the text.
      // A blank, unchanged or unparsable answer keeps the old port.
      if (!fresh.empty() && fresh != local_port && fresh_port) {
        local_port = fresh;
        port = fresh_port;
      }
    }
    // Dials again even when healing failed or named the same port, as the service may have come up
    // in the meantime.
    local = co_await dialLocal(ctx, *port, paths, subprotocol, options);
  }
  if (!local) {
    co_return core::failf(local.error().code(), "dial local ws on :{} {}: {}", local_port,
                          listPaths(paths), local.error().message());
  }

  // No subprotocol is offered to the platform; the offer's value goes to the local service alone.
  WsDialOptions dial;
  dial.handshake_timeout = options.handshake_timeout;
  dial.headers = std::move(platform_headers);
  dial.extra_ca_file = options.extra_ca_file;
  WsDialResult server = co_await WsConn::dial(ctx, platform_url, std::move(dial));
  if (!server.conn) {
    (*local)->close();
    // The platform answered but refused the upgrade, for example "dial server ws: bad handshake
    // (http 401)".
    if (server.http_status != 0) {
      co_return core::failf(server.error->code(), "dial server ws: {} (http {})",
                            server.error->message(), server.http_status);
    }
    co_return core::failf(server.error->code(), "dial server ws: {}", server.error->message());
  }
  co_await pipeWebSockets(ctx, std::move(*local), std::move(server.conn));
  co_return core::ok();
}

}  // namespace agent::relay
