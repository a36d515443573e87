// Exec create / start (hijacked or detached) / inspect, and the hijacked stream.

#include <deque>

#include <fmt/format.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/json/serialize.hpp>

#include "docker/engine/client_impl.hpp"
#include "docker/engine/frames.hpp"
#include "docker/engine/records_json.hpp"

namespace asio = boost::asio;

namespace agent::docker::engine {

namespace json = boost::json;

// Owns the hijacked connection and serves it either as raw bytes or as decoded frames. Both
// readers draw on the same surplus and socket, so bytes taken through readRaw never reach the
// frame decoder; mixing the two on a multiplexed stream would break its framing.
class ExecStream::Impl {
 public:
  Impl(std::shared_ptr<Connection> conn, std::string surplus, bool tty, std::string what)
      : conn_(std::move(conn)), surplus_(std::move(surplus)), tty_(tty), what_(std::move(what)) {}
  ~Impl() { close(); }

  bool tty() const { return tty_; }

  // Closes the connection when ctx ends while an operation is pending.
  core::Subscription guard(const Context& ctx) {
    // The callback holds only a weak reference, so a long-lived context does not keep the
    // connection alive. The close is posted to the connection's executor rather than run inside
    // the callback, which keeps socket work there.
    std::weak_ptr<Connection> weak = conn_;
    asio::any_io_executor ex = conn_->executor();
    return ctx.onDone([weak, ex] {
      asio::post(ex, [weak] {
        if (auto c = weak.lock()) c->close();
      });
    });
  }

  core::Error ioError(const Context& ctx, std::string_view op,
                      const boost::system::error_code& ec) {
    // A context that ends closes the socket, and the pending operation then fails with an I/O
    // error. Checking the context first reports the cancellation or time-out instead of that side
    // effect.
    if (ctx.done()) return ctx.errOrCancelled();
    return core::Error(core::Errc::kIo, fmt::format("{}: {}: {}", what_, op, ec.message()));
  }

  // Returns the next bytes in whatever size they arrive; an empty string means the stream ended or
  // was closed here.
  Task<Result<std::string>> readRaw(const Context& ctx) {
    // Bytes that arrived together with the answer head come before anything still in the socket,
    // so they must go out first to keep the order.
    if (!surplus_.empty()) {
      std::string out;
      out.swap(surplus_);
      co_return out;
    }
    if (eof_ || closed_) co_return std::string();
    if (ctx.done()) co_return core::fail(ctx.errOrCancelled());
    auto sub = guard(ctx);
    std::string buf(64 * 1024, '\0');
    auto [ec, n] = co_await conn_->readSome(asio::buffer(buf));
    // Drops the guard once the read is over, so a context ending later does not start a close for
    // it.
    sub.reset();
    buf.resize(n);
    // Bytes delivered along with the end are still returned. The flag makes the next call report
    // the end without touching the socket.
    if (ec == asio::error::eof) {
      eof_ = true;
      co_return buf;
    }
    if (ec) co_return core::fail(ioError(ctx, "read", ec));
    co_return buf;
  }

  // Hands out one piece per call and reads more only when the queue is empty. nullopt marks a
  // clean end.
  Task<Result<std::optional<StreamFrame>>> readFrame(const Context& ctx) {
    for (;;) {
      if (!pending_.empty()) {
        StreamFrame f = std::move(pending_.front());
        pending_.pop_front();
        co_return f;
      }
      auto raw = co_await readRaw(ctx);
      if (!raw) co_return core::fail(raw.error());
      if (raw->empty()) {
        // An end is clean only between frames: after 5 of 8 header bytes, or 10 of 100 payload
        // bytes, output was lost. TTY output has no framing, so any end is accepted there.
        if (!tty_ && !decoder_.atBoundary()) {
          co_return core::failf(core::Errc::kProtocol, "{}: stream ended inside a frame", what_);
        }
        co_return std::nullopt;
      }
      if (tty_) {
        StreamFrame frame;
        frame.kind = StreamKind::kRaw;
        frame.data = std::move(*raw);
        co_return frame;
      }
      // One read can yield several frames, which are queued, or none, as when it holds only part
      // of a header. In the latter case the loop reads again.
      auto frames = decoder_.feed(*raw);
      if (!frames) co_return core::fail(frames.error().wrap(what_));
      for (auto& f : *frames) pending_.push_back(std::move(f));
    }
  }

  // The data is not copied, so the caller must keep it alive until the task completes.
  Task<Result<void>> write(const Context& ctx, std::string_view data) {
    if (closed_) co_return core::failf(core::Errc::kIo, "{}: write: stream closed", what_);
    if (ctx.done()) co_return core::fail(ctx.errOrCancelled());
    auto sub = guard(ctx);
    auto [ec, n] = co_await conn_->writeAll(asio::buffer(data.data(), data.size()));
    (void)n;
    if (ec) co_return core::fail(ioError(ctx, "write", ec));
    co_return core::ok();
  }

  // Shuts down only the sending side, so the process sees the end of its input while its output
  // can still be read. For a TTY it does nothing and reports success, even after close().
  Result<void> closeWrite() {
    if (tty_) return core::ok();
    if (closed_) return core::failf(core::Errc::kIo, "{}: close write: stream closed", what_);
    auto ec = conn_->shutdownWrite();
    if (ec) return core::failf(core::Errc::kIo, "{}: close write: {}", what_, ec.message());
    return core::ok();
  }

  // The flag makes repeated calls harmless, including the one from the destructor after an
  // explicit close.
  void close() {
    if (closed_) return;
    closed_ = true;
    conn_->close();
  }

 private:
  std::shared_ptr<Connection> conn_;
  std::string surplus_;
  bool tty_ = false;
  std::string what_;
  // Set when the peer ended the stream, while closed_ records a local close(). Writes are refused
  // only after the latter.
  bool eof_ = false;
  bool closed_ = false;
  FrameDecoder decoder_;
  // Frames already decoded but not yet returned, in arrival order.
  std::deque<StreamFrame> pending_;
};

ExecStream::ExecStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ExecStream::~ExecStream() = default;
bool ExecStream::tty() const { return impl_->tty(); }
Task<Result<std::optional<StreamFrame>>> ExecStream::readFrame(const Context& ctx) {
  return impl_->readFrame(ctx);
}
Task<Result<std::string>> ExecStream::readRaw(const Context& ctx) { return impl_->readRaw(ctx); }
Task<Result<void>> ExecStream::write(const Context& ctx, std::string_view data) {
  return impl_->write(ctx, data);
}
Result<void> ExecStream::closeWrite() { return impl_->closeWrite(); }
void ExecStream::close() { impl_->close(); }

namespace {

json::array stringArray(const std::vector<std::string>& v) {
  json::array a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

// Shared by both start calls. The tty value here also decides how the attached stream is read, so
// it should match the one given to execCreate.
Request startRequest(std::string_view exec_id, bool detach, bool tty) {
  Request r;
  r.method = "POST";
  r.path = fmt::format("/exec/{}/start", escapeQueryValue(exec_id));
  json::object body;
  body["Detach"] = detach;
  body["Tty"] = tty;
  r.body = json::serialize(body);
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

}  // namespace

Task<Result<std::string>> Client::execCreate(const Context& ctx, std::string container_id,
                                             ExecConfig cfg) {
  json::object body;
  body["AttachStdin"] = cfg.attach_stdin;
  body["AttachStdout"] = cfg.attach_stdout;
  body["AttachStderr"] = cfg.attach_stderr;
  body["Tty"] = cfg.tty;
  body["Cmd"] = stringArray(cfg.cmd);
  // Empty settings are left out of the body instead of being sent as empty values, so the engine
  // applies its own defaults.
  if (!cfg.env.empty()) body["Env"] = stringArray(cfg.env);
  if (!cfg.working_dir.empty()) body["WorkingDir"] = cfg.working_dir;
  if (!cfg.user.empty()) body["User"] = cfg.user;
  if (cfg.privileged) body["Privileged"] = true;
  Request r;
  r.method = "POST";
  r.path = fmt::format("/containers/{}/exec", escapeQueryValue(container_id));
  r.body = json::serialize(body);
  r.headers.emplace_back("Content-Type", "application/json");
  auto v = co_await impl_->getJson(ctx, std::move(r));
  if (!v) co_return core::fail(v.error());
  // A missing, non-string or empty Id leaves this empty and becomes a protocol error, so callers
  // never get an unusable id.
  std::string id;
  if (v->is_object()) {
    if (auto* p = v->as_object().if_contains("Id"); p && p->is_string())
      id = std::string(p->as_string());
  }
  if (id.empty()) co_return core::fail(core::Errc::kProtocol, "create exec: answer without Id");
  co_return id;
}

Task<Result<std::unique_ptr<ExecStream>>> Client::execStartAttached(const Context& ctx,
                                                                    std::string exec_id, bool tty) {
  Request r = startRequest(exec_id, false, tty);
  r.upgrade = true;
  // Error texts carry at most the first 12 characters of the id; a shorter id is used whole.
  std::string what = fmt::format("exec {}", exec_id.substr(0, 12));
  auto x = co_await impl_->open(ctx, std::move(r));
  if (!x) co_return core::fail(x.error());
  Exchange& ex = **x;
  // The stream outlives the call's time-out: from here on only each operation's context
  // closes it.
  ex.close_sub.reset();
  // The stream takes over the connection, which then lives until the stream closes it instead of
  // ending with the exchange.
  std::shared_ptr<Connection> conn = std::move(ex.conn);
  // 101 (upgraded) and 200 (no upgrade: raw stream until close) both carry the stream right
  // after the answer head.
  std::string surplus = ex.reader->takeSurplus();
  auto impl =
      std::make_unique<ExecStream::Impl>(std::move(conn), std::move(surplus), tty, std::move(what));
  co_return std::make_unique<ExecStream>(std::move(impl));
}

Task<Result<void>> Client::execStartDetached(const Context& ctx, std::string exec_id, bool tty) {
  // Detached starts carry no stream, so an ordinary round trip is enough and its answer content is
  // ignored.
  auto res = co_await impl_->roundTrip(ctx, startRequest(exec_id, true, tty));
  if (!res) co_return core::fail(res.error());
  co_return core::ok();
}

Task<Result<ExecInspect>> Client::execInspect(const Context& ctx, std::string exec_id) {
  Request r;
  r.path = fmt::format("/exec/{}/json", escapeQueryValue(exec_id));
  auto v = co_await impl_->getJson(ctx, std::move(r));
  if (!v) co_return core::fail(v.error());
  co_return decodeExecInspect(*v);
}

}  // namespace agent::docker::engine
