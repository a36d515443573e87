/*
 * Keeps a WebSocket connection to the platform open and serves the requests that arrive on it.
 * run() loops over connectAndServe(), which dials, starts a keep-alive task and reads frames until
 * the connection or the context ends; the error that comes back sets the pause before the next
 * dial. Each request becomes a task in streams_group_ and is handed a send function that leads
 * through sendFrame() to the connection's strand and write lock. The streams_ map, guarded by
 * streams_mu_, lets a cancel frame or the connection's end stop running requests.
 */
#include "relay/dialer.hpp"

#include <deque>
#include <random>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/http_client.hpp"
#include "relay/backoff.hpp"
#include "relay/ws_conn.hpp"

namespace agent::relay {

namespace asio = boost::asio;
namespace log = core::log;
using core::Errc;
using Clock = std::chrono::steady_clock;

namespace {

std::int64_t unixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string trimTrailingSlashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// One platform connection and its write lock. Everything here runs on `strand`; the lock
// hands ownership to the longest waiter (FIFO), so it is never held across anything but one
// message write.
struct DialerConn {
  DialerConn(std::shared_ptr<WsConn> c, asio::any_io_executor s, DialerTimings t)
      : ws(std::move(c)), strand(std::move(s)), timings(t) {}

  std::shared_ptr<WsConn> ws;
  asio::any_io_executor strand;
  DialerTimings timings;
  // Plain fields without a mutex: lock() and unlock() must run on the strand.
  bool locked = false;
  std::deque<asio::steady_timer*> waiters;

  asio::awaitable<void> lock() {
    if (!locked) {
      locked = true;
      co_return;
    }
    // This timer never expires by itself and serves only as a wake-up signal. It lives in the
    // coroutine frame, so the pointer queued below stays valid while the waiter is suspended.
    asio::steady_timer turn(strand, Clock::time_point::max());
    waiters.push_back(&turn);
    // Woken by unlock() cancelling the timer; the lock is ours then.
    auto [ec] = co_await turn.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }

  void unlock() {
    if (waiters.empty()) {
      locked = false;
      return;
    }
    // locked stays true during the hand-over, so a newcomer calling lock() before the woken waiter
    // resumes has to queue behind it.
    asio::steady_timer* next = waiters.front();
    waiters.pop_front();
    next->cancel();
  }
};

asio::awaitable<core::Result<void>> writeLocked(std::shared_ptr<DialerConn> conn,
                                                std::string text) {
  co_await conn->lock();
  // Set only once the lock is held, so time spent queueing does not count against the write. It is
  // lifted again before unlock(), as the next holder sets its own.
  conn->ws->setWriteDeadline(Clock::now() + conn->timings.write_deadline);
  auto r = co_await conn->ws->write(true, text);
  conn->ws->setWriteDeadline(Clock::time_point::max());
  conn->unlock();
  co_return r;
}

// Pings take the same lock as messages, so the two never overlap on the socket, but they have
// their own deadline.
asio::awaitable<core::Result<void>> pingLocked(std::shared_ptr<DialerConn> conn) {
  co_await conn->lock();
  conn->ws->setWriteDeadline(Clock::now() + conn->timings.ping_write_deadline);
  auto r = co_await conn->ws->ping();
  conn->ws->setWriteDeadline(Clock::time_point::max());
  conn->unlock();
  co_return r;
}

// Writes on the connection's strand (the frame was encoded on the caller's).
asio::awaitable<core::Result<void>> sendFrame(std::shared_ptr<DialerConn> conn, std::string text) {
  // Copied first because conn is moved away on the next line.
  auto strand = conn->strand;
  auto write = writeLocked(std::move(conn), std::move(text));
  auto r = co_await asio::co_spawn(strand, std::move(write), asio::use_awaitable);
  co_return r;
}

// Ends quietly when the context is cancelled or a ping fails; reconnecting is left to the read
// loop and run().
asio::awaitable<void> keepAlive(core::Context ctx, std::shared_ptr<DialerConn> conn) {
  for (;;) {
    const bool slept = co_await ctx.sleep(conn->timings.ping_interval);
    if (!slept) co_return;
    auto r = co_await pingLocked(conn);
    if (!r) co_return;
  }
}

asio::awaitable<bool> defaultWait(core::Context ctx, std::chrono::nanoseconds d) {
  const bool slept = co_await ctx.sleep(d);
  co_return slept;
}

}  // namespace

PlatformDialer::PlatformDialer(RelayAPI* api, log::Logger logger, std::string default_local,
                               asio::any_io_executor io)
    : api_(api),
      logger_(std::move(logger)),
      io_(std::move(io)),
      streams_group_(io_, "platform relay streams", static_cast<std::size_t>(kMaxDialerStreams),
                     logger_) {
  default_local_ = trimTrailingSlashes(std::move(default_local));
  // Checked after trimming, so a value of only slashes also falls back to the default.
  if (default_local_.empty()) default_local_ = kDefaultLocalBaseUrl;
  wait = &defaultWait;
}

void PlatformDialer::cancelStream(const std::string& stream_id) {
  std::optional<core::Context> ctx;
  {
    std::lock_guard lock(streams_mu_);
    auto it = streams_.find(stream_id);
    if (it == streams_.end()) return;
    // The context is copied out and cancelled after the mutex is released, so whatever cancel()
    // sets off may itself take streams_mu_.
    ctx = it->second.ctx;
    streams_.erase(it);
  }
  ctx->cancel();
}

// Cancels copies of the contexts outside the lock, as cancelStream() does, but leaves the entries
// in the map.
void PlatformDialer::cancelAllStreams() {
  std::vector<core::Context> all;
  {
    std::lock_guard lock(streams_mu_);
    for (const auto& [id, entry] : streams_) all.push_back(entry.ctx);
  }
  for (const auto& ctx : all) ctx.cancel();
}

asio::awaitable<core::Result<void>> PlatformDialer::connectAndServe(core::Context ctx) {
  const std::string base = trimTrailingSlashes(api_->serverBaseUrl());
  if (base.empty()) co_return core::fail(Errc::kInvalidArgument, "empty server base url");
  const std::string url = toWebSocketUrl(base + kDialPath);
  const std::string shown_url = core::redactUrl(url);

  WsDialOptions options;
  options.handshake_timeout = timings.handshake_timeout;
  api_->setRelayHeaders(options.headers);
  options.write_buffer_bytes = kDialerChunkBytes;
  options.extra_ca_file = extra_ca_file;
  WsDialResult dialed = co_await WsConn::dial(ctx, url, std::move(options));
  if (!dialed.conn) {
    const core::Error& e = *dialed.error;
    // run() recognises this code and takes the long credentials back-off instead of the usual one.
    if (dialed.http_status == 401) {
      co_return core::failf(Errc::kRejectedCredentials, "dial {}: http {}: {}", shown_url,
                            dialed.http_status, kAuthRejectedText);
    }
    if (dialed.http_status != 0) {
      // The "http {}" wording matters: isTransientDialError() looks for "http 502", "http 503" and
      // "http 504" in this text to choose the reconnect pause.
      co_return core::failf(e.code(), "dial {}: http {}: {}", shown_url, dialed.http_status,
                            e.message());
    }
    co_return core::failf(e.code(), "dial {}: {}", shown_url, e.message());
  }

  std::shared_ptr<WsConn> ws = std::move(dialed.conn);
  // run() compares this count before and after the call to learn whether a connection was made.
  ++handshakes_;
  logger_.info("platform relay dialer connected", {{log::keys::kUrl, shown_url}});
  ws->setReadLimit(kDialerReadLimit);
  connected_at_.store(unixNanos());
  // The coroutine's own executor serves as the strand, so the caller must spawn it on one that
  // serialises its work.
  auto strand = co_await asio::this_coro::executor;
  auto conn = std::make_shared<DialerConn>(ws, strand, timings);
  const auto read_deadline = timings.read_deadline;
  ws->setReadDeadline(Clock::now() + read_deadline);
  // The handler is stored in the connection itself, so a shared pointer here would form a cycle
  // and keep it alive.
  std::weak_ptr<WsConn> weak_ws = ws;
  ws->setPongHandler([weak_ws, read_deadline] {
    if (auto w = weak_ws.lock()) w->setReadDeadline(Clock::now() + read_deadline);
  });

  // A child context lets the keep-alive be stopped when the connection ends without cancelling the
  // caller's ctx.
  core::Context keepalive_ctx = ctx.withCancel();
  streams_group_.spawnOn(strand, "keep-alive", keepAlive(keepalive_ctx, conn));

  // The context's end closes the connection, which ends the read below.
  std::weak_ptr<WsConn> weak_for_ctx = ws;
  // Posting to the strand keeps close() from running alongside the connection's reads and writes.
  // The subscription must be held until the read loop is over.
  core::Subscription ctx_sub = ctx.onDone([weak_for_ctx, strand] {
    asio::post(strand, [weak_for_ctx] {
      if (auto w = weak_for_ctx.lock()) w->close();
    });
  });

  // The captured conn keeps the connection object alive for requests that outlast the read loop.
  SendFn send = [conn](std::string text) { return sendFrame(conn, std::move(text)); };
  core::Error ended(Errc::kIo, "connection closed");
  for (;;) {
    auto msg = co_await ws->read();
    if (!msg) {
      ended = msg.error();
      break;
    }
    // Any message extends the deadline, even one that fails to decode below; pongs do so through
    // the handler above.
    ws->setReadDeadline(Clock::now() + read_deadline);
    auto frame = decodeFrame(msg->data);
    if (!frame) {
      logger_.warn("platform relay frame parse failed", {{log::keys::kError, frame.error()}});
      continue;
    }
    if (frame->type == frame_type::kReq) {
      std::string name = "stream " + frame->stream_id;
      // Runs as a separate task so that the loop can go on reading, including a cancel frame for
      // this very stream.
      auto task = handleRequest(ctx, std::move(*frame), send);
      streams_group_.spawn(std::move(name), std::move(task));
    } else if (frame->type == frame_type::kCancel) {
      cancelStream(frame->stream_id);
    } else if (frame->type == frame_type::kHb) {
      PlatformFrame hb;
      hb.type = std::string(frame_type::kHb);
      auto r = co_await send(encodeFrame(hb));
      (void)r;  // a failed write also ends the next read
    }
  }
  ctx_sub.reset();
  keepalive_ctx.cancel();
  connected_at_.store(0);
  ws->close();
  cancelAllStreams();
  // When the context is done, the read error is only a result of the close, so the context's own
  // error is returned instead.
  if (ctx.done()) co_return core::fail(ctx.errOrCancelled());
  co_return core::fail(ended);
}

asio::awaitable<void> PlatformDialer::run(core::Context ctx) {
  if (!uniform01) {
    // Shared because std::function may be copied, and the copies should draw from one generator
    // state.
    auto rng = std::make_shared<std::mt19937_64>(
        static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()));
    uniform01 = [rng] { return std::uniform_real_distribution<double>(0.0, 1.0)(*rng); };
  }
  ReconnectBackoff backoff(uniform01);
  // Failed attempts since the last connection: during an outage the dial fails about once a
  // second, so only the first failure after a connection (its end, or the first dial) is a
  // warning; the repeats are debug lines until "platform relay dialer connected" ends them.
  std::int64_t failures = 0;
  while (!ctx.done()) {
    const auto started = Clock::now();
    const std::uint64_t handshakes_before = handshakes_;
    auto r = co_await connectAndServe(ctx);
    // A requested stop is not a failure, so it is neither logged nor counted.
    if (ctx.done()) co_return;
    if (handshakes_ != handshakes_before) failures = 0;
    const std::string error_text = r ? std::string() : r.error().message();
    if (!r && ++failures == 1) {
      logger_.warn("platform relay dialer disconnected", {{log::keys::kError, r.error()}});
    } else if (!r) {
      logger_.debug("platform relay dialer disconnected",
                    {{log::keys::kError, r.error()}, {log::keys::kCount, failures}});
    }
    if (!r && r.error().code() == Errc::kRejectedCredentials) {
      logger_.error("platform relay credentials rejected, entering long backoff",
                    {{log::keys::kBackoff, timings.auth_backoff}});
      const bool waited = co_await wait(ctx, timings.auth_backoff);
      if (!waited) co_return;
      // After the long wait the next ordinary failure starts again from the 1 s back-off.
      backoff.reset();
      continue;
    }
    // The measured time spans the dial and the connection, so one that dropped after 20 s starts
    // again from a 1 s base.
    const auto pause = backoff.nextWait(Clock::now() - started, error_text);
    const bool waited = co_await wait(ctx, pause);
    if (!waited) co_return;
  }
}

}  // namespace agent::relay
