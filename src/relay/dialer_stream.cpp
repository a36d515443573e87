// One stream of the platform dialer: a "req" frame turned into a loopback HTTP request whose
// answer is streamed back as resp_head, resp_chunk..., resp_end (or err).

#include <array>
#include <exception>
#include <optional>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/encoding.hpp"
#include "core/http_client.hpp"
#include "core/text.hpp"
#include "netpolicy/ports.hpp"
#include "netpolicy/relay_target.hpp"
#include "relay/dialer.hpp"
#include "relay/headers.hpp"
#include "relay/local_http.hpp"
#include "relay/log_keys.hpp"

namespace agent::relay {

namespace asio = boost::asio;
namespace log = core::log;
using namespace boost::asio::experimental::awaitable_operators;

// Lives in handleRequest's coroutine frame and is passed by reference to serveStream, so the flags
// still tell what was sent after serveStream ended with an exception.
struct PlatformDialer::StreamState {
  std::string stream_id;
  bool head_sent = false;
  bool terminal_sent = false;
};

namespace {

// Only the stream id, the type and the text are set; the other keys stay at their defaults and
// encodeFrame leaves them out.
std::string errFrame(const std::string& stream_id, std::string msg) {
  PlatformFrame f;
  f.stream_id = stream_id;
  f.type = std::string(frame_type::kErr);
  f.msg = std::move(msg);
  return encodeFrame(f);
}

// Sends a terminal frame (err or resp_end) unless one was sent already.
asio::awaitable<core::Result<void>> sendTerminal(const PlatformDialer::SendFn& send,
                                                 bool& terminal_sent, std::string frame) {
  if (terminal_sent) co_return core::ok();
  // Set before the write starts, so a send that fails or throws still counts as the one attempt
  // and no second terminal frame follows it.
  terminal_sent = true;
  auto r = co_await send(std::move(frame));
  co_return r;
}

}  // namespace

// The stream's entry in the dialer's registry (so a "cancel" frame finds its context) for
// the registration's lifetime. A stream id already in use is not registered. Destruction
// removes the entry, unless a cancel or a newer stream replaced it, and cancels the stream's
// context.
class PlatformDialer::StreamRegistration {
 public:
  StreamRegistration(PlatformDialer& dialer, std::string stream_id, core::Context ctx)
      : dialer_(dialer), stream_id_(std::move(stream_id)), ctx_(std::move(ctx)) {
    std::lock_guard lock(dialer_.streams_mu_);
    // Checking and inserting under one lock keeps two streams with the same id from both
    // registering. The later one keeps token 0 and touches nothing in the map.
    if (!dialer_.streams_.contains(stream_id_)) {
      token_ = dialer_.next_token_++;
      dialer_.streams_.emplace(stream_id_, StreamEntry{ctx_, token_});
    }
  }
  ~StreamRegistration() {
    if (token_ != 0) {
      std::lock_guard lock(dialer_.streams_mu_);
      auto it = dialer_.streams_.find(stream_id_);
      // The token tells this entry from a later one under the same id. If this stream got token 5,
      // its entry was removed and a new stream registered the id with token 6, the 6 found here
      // differs from 5 and the new entry stays.
      if (it != dialer_.streams_.end() && it->second.token == token_) dialer_.streams_.erase(it);
    }
    // Runs after the lock is released, so nothing that reacts to the cancellation runs under
    // streams_mu_. It also runs for an unregistered stream, whose context is its own child.
    ctx_.cancel();
  }
  StreamRegistration(const StreamRegistration&) = delete;
  StreamRegistration& operator=(const StreamRegistration&) = delete;

  [[nodiscard]] bool registered() const { return token_ != 0; }

 private:
  PlatformDialer& dialer_;
  std::string stream_id_;
  core::Context ctx_;
  // 0 means not registered; the dialer hands out tokens from 1.
  std::uint64_t token_ = 0;
};

// Takes a slot, registers the stream id, lets serveStream do the work, then uses the flags in
// StreamState to send a terminal frame if one is still owed. The two early refusals send their err
// frame directly, as no StreamState exists yet.
asio::awaitable<void> PlatformDialer::handleRequest(core::Context ctx, PlatformFrame frame,
                                                    SendFn send) {
  // A copy, because the frame is moved into serveStream while the id is still needed for the log
  // and the closing err frames.
  const std::string stream_id = frame.stream_id;
  // Clean-up runs in reverse order of these two: the registry entry and the stream's
  // context, then the slot; the missing terminal frame is sent before either.
  core::TaskGroup::Slot slot = streams_group_.trySlot();
  if (!slot) {
    auto r = co_await send(errFrame(stream_id, "too many concurrent relay requests"));
    (void)r;
    co_return;
  }
  // A child context: ending this stream leaves the connection's context and the other streams
  // running.
  core::Context stream_ctx = ctx.withCancel();
  StreamRegistration registration(*this, stream_id, stream_ctx);
  if (!registration.registered()) {
    auto r = co_await send(errFrame(stream_id, "duplicate stream_id"));
    (void)r;
    co_return;
  }

  StreamState state;
  state.stream_id = stream_id;
  std::optional<std::string> failure;
  try {
    co_await serveStream(stream_ctx, std::move(frame), send, state);
  } catch (const std::exception& e) {
    // C++ allows no co_await inside a catch handler, so the cause is only recorded here and the
    // err frame is sent after the try block.
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  if (failure) {
    logger_.error("platform relay stream failed",
                  {{keys::kStreamId, stream_id}, {log::keys::kError, *failure}});
    // With no head sent, the err frame can carry the cause. After a head, the check below ends the
    // stream with its fixed text instead, and the cause goes to the log alone.
    if (!state.head_sent) {
      auto r = co_await sendTerminal(send, state.terminal_sent,
                                     errFrame(stream_id, "local request failed: " + *failure));
      (void)r;
    }
  }
  // Reached with both conditions true when serveStream threw between its resp_head and its
  // terminal frame; its own returns after the head have all sent one.
  if (state.head_sent && !state.terminal_sent) {
    auto r = co_await sendTerminal(send, state.terminal_sent,
                                   errFrame(stream_id, "stream aborted without resp_end"));
    (void)r;
  }
}

// Works in order: choose the target, decode the body, remap the port, open the local request
// (healing once), send the head, pump the body. Each early return sends an err frame first, except
// when the head itself could not be written.
asio::awaitable<void> PlatformDialer::serveStream(core::Context ctx, PlatformFrame frame,
                                                  const SendFn& send, StreamState& state) {
  const std::string& id = state.stream_id;
  bool& terminal = state.terminal_sent;

  // Target: the per-request header, else the configured default; both must be approved
  // loopback services.
  std::string target_url = default_local_;
  if (auto it = frame.headers.find(kTargetHeader);
      it != frame.headers.end() && !it->second.empty()) {
    std::string wanted = it->second;
    while (!wanted.empty() && wanted.back() == '/') wanted.pop_back();
    // The header steers the dialer only and is not forwarded to the service. Its value was copied
    // above, since erasing ends the life of what the iterator points to.
    frame.headers.erase(it);
    if (!netpolicy::isAllowedLoopbackTarget(wanted)) {
      logger_.warn("reject non-loopback relay target",
                   {{keys::kTarget, core::redactUrl(wanted)}, {keys::kStreamId, id}});
      auto r = co_await sendTerminal(
          send, terminal,
          errFrame(id, "forbidden target: only approved loopback service ports are allowed"));
      (void)r;
      co_return;
    }
    target_url = std::move(wanted);
  }
  // Applies to a header target too, although it passed the check above: this call also yields the
  // parsed target whose port the steps below replace.
  auto base = netpolicy::checkRelayTargetUrl(target_url);
  if (!base) {
    logger_.error("default relay target is not loopback, refuse to dispatch",
                  {{keys::kTarget, core::redactUrl(target_url)}});
    auto r = co_await sendTerminal(
        send, terminal, errFrame(id, "agent default target is not an approved loopback service"));
    (void)r;
    co_return;
  }

  std::string path = frame.path;
  // An empty path becomes "/", and "v1/items" becomes "/v1/items".
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');

  std::string body;
  if (!frame.body_b64.empty()) {
    auto decoded = core::base64Decode(frame.body_b64);
    // Bad base64 ends the stream before anything is sent to the local service.
    if (!decoded) {
      auto r = co_await sendTerminal(send, terminal,
                                     errFrame(id, "invalid body_b64: illegal base64 data"));
      (void)r;
      co_return;
    }
    body = std::move(*decoded);
  }
  const std::string method = frame.method.empty() ? std::string("GET") : frame.method;

  // A stale published port is remapped before the request; a port that no longer answers is
  // healed once after it.
  netpolicy::RelayTarget target = *base;
  const std::string named_port = std::to_string(target.port);
  // Points the target at another port. The text goes through the port parser and the relay's port
  // rules, and target is assigned only once both accept it, so an error leaves the old target in
  // place.
  auto retarget = [&](const std::string& port_text) -> core::Result<void> {
    auto port = netpolicy::parsePortNumber(port_text);
    if (!port)
      return core::failf(core::Errc::kPermission, "local_port {} not allowed",
                         core::quote(port_text));
    auto moved = netpolicy::relayTargetForPort(*port, "");
    if (!moved) return core::fail(moved.error());
    moved->path.clear();
    target = std::move(*moved);
    return core::ok();
  };
  // Holds a refused port until the next build(), which returns it instead of a request; the caller
  // then reports it in its own err frame.
  std::optional<core::Error> build_error;
  if (remap_local_port) {
    const std::string remapped(core::trimSpace(remap_local_port(named_port)));
    // An empty or unchanged answer from the hook means there is nothing to remap.
    if (!remapped.empty() && remapped != named_port) {
      logger_.info("platform relay remapped stale publish port",
                   {{keys::kFrom, named_port}, {keys::kTo, remapped}});
      if (on_port_rewritten) on_port_rewritten(named_port, remapped);
      if (auto r = retarget(remapped); !r) build_error = r.error();
    }
  }

  // Called again after healing, so it reads the current target by reference and copies the method,
  // headers and body instead of moving them out.
  auto build = [&]() -> core::Result<LocalRequest> {
    if (build_error) return core::fail(*build_error);
    auto full = netpolicy::appendRelayPath(target, path);
    if (!full) return core::fail(full.error());
    LocalRequest req;
    req.method = method;
    req.target = std::move(*full);
    req.headers = relayRequestHeaders(frame.headers);
    req.body = body;
    return req;
  };
  auto request = build();
  if (!request) {
    auto r = co_await sendTerminal(send, terminal,
                                   errFrame(id, "build request: " + request.error().message()));
    (void)r;
    co_return;
  }
  const LocalLimits limits = dialerLimits(path);
  auto opened = co_await openLocal(ctx, std::move(*request), limits);
  // Any failure to open counts as a miss, not just a refused connection. A stream whose context
  // has already ended is not healed.
  if (!opened && heal_local_port && !ctx.done()) {
    const std::string old_port = std::to_string(target.port);
    logger_.warn("platform relay local miss, healing",
                 {{keys::kTarget, target.baseUrl()}, {log::keys::kError, opened.error()}});
    // Built on the background context, so cancelling the stream does not interrupt a repair under
    // way; heal_timeout (22 s by default) bounds it instead.
    core::Context heal_ctx = core::Context::background().withTimeout(timings.heal_timeout);
    auto healed = co_await heal_local_port(heal_ctx, old_port);
    if (healed) {
      const std::string fresh(core::trimSpace(*healed));
      if (!fresh.empty() && fresh != old_port) {
        if (auto r = retarget(fresh); !r) {
          build_error = r.error();
        } else {
          logger_.info("platform relay healed to rewritten port", {{log::keys::kPort, fresh}});
          if (on_port_rewritten) on_port_rewritten(old_port, fresh);
        }
      }
    }
    // The second attempt is made even when healing failed or named the same port; the target is
    // then unchanged. A refused new port surfaces here through build_error.
    auto again = build();
    if (!again) {
      opened = core::fail(again.error());
    } else {
      opened = co_await openLocal(ctx, std::move(*again), limits);
    }
  }
  if (!opened) {
    auto r = co_await sendTerminal(
        send, terminal, errFrame(id, "local request failed: " + opened.error().message()));
    (void)r;
    co_return;
  }
  std::unique_ptr<LocalResponse> response = std::move(*opened);

  PlatformFrame head;
  head.stream_id = id;
  head.type = std::string(frame_type::kRespHead);
  head.status = response->status();
  // The frame holds one value per name, so a header the service repeats goes out with its first
  // value.
  head.headers = firstHeaderValues(response->headers());
  auto head_sent = co_await send(encodeFrame(head));
  // A head that cannot be written means the connection is failing, so no terminal frame is tried.
  // head_sent stays false, which keeps handleRequest from sending one either.
  if (!head_sent) co_return;
  state.head_sent = true;

  // The body goes out chunk by chunk, in order. While one chunk is being written to the
  // platform the next one is read from the service (never more than one ahead), so a slow
  // platform still slows the local read and memory stays at two chunks per stream.
  std::vector<char> current(kDialerChunkBytes);
  std::vector<char> next(kDialerChunkBytes);
  std::int64_t seq = 0;
  auto first = co_await response->read(std::span<char>(current.data(), current.size()));
  core::Result<std::size_t> n = std::move(first);
  // At the top of each round, n is the result of the read that filled current. With full reads, a
  // 70,000-byte body goes out as chunks of 32,768, 32,768 and 4,464 bytes with seq 1, 2 and 3; the
  // next read gives 0 and resp_end follows. An empty body gives resp_end straight after the head.
  for (;;) {
    if (!n) {
      auto r =
          co_await sendTerminal(send, terminal, errFrame(id, "read body: " + n.error().message()));
      (void)r;
      co_return;
    }
    if (*n == 0) {
      PlatformFrame end;
      end.stream_id = id;
      end.type = std::string(frame_type::kRespEnd);
      auto r = co_await sendTerminal(send, terminal, encodeFrame(end));
      (void)r;
      co_return;
    }
    // The chunk is encoded into a string of its own before either operation starts, and the read
    // fills the other buffer, so the two never touch the same bytes. The increment comes first, so
    // seq starts at 1; a 0 would be left out of the frame.
    auto sending = send(encodeChunkFrame(id, std::string_view(current.data(), *n), ++seq));
    auto reading = response->read(std::span<char>(next.data(), next.size()));
    // Waits for both. The operator cancels the other side only when one throws; an error returned
    // as a Result does not, so a failed send is noticed once the read has finished too.
    auto [sent, following] = co_await (std::move(sending) && std::move(reading));
    if (!sent) {
      auto r = co_await sendTerminal(send, terminal,
                                     errFrame(id, "send chunk: " + sent.error().message()));
      (void)r;
      co_return;
    }
    // Checked before the read result is used, so a cancelled stream ends with "canceled" rather
    // than with whatever error the interrupted read returned.
    if (ctx.done()) {
      auto r = co_await sendTerminal(send, terminal,
                                     errFrame(id, "canceled: " + ctx.errOrCancelled().message()));
      (void)r;
      co_return;
    }
    // Swapping exchanges the buffers without copying and keeps current paired with n; the chunk
    // just sent becomes the space for the next read.
    current.swap(next);
    n = std::move(following);
  }
}

}  // namespace agent::relay
