/*
 * Provides the peers the relay tests talk to and the helpers that drive them. Each of the two
 * servers binds a loopback port, spawns an accept coroutine on its own io_context and runs that
 * context on a single thread, so its session coroutines never run in parallel with each other. The
 * test thread reads results through accessors that lock the server's mutex, and changes server
 * behaviour mostly by posting handlers to the io thread. A destructor posts the closing of
 * acceptor and sockets, which makes the pending operations fail and the coroutines return, and
 * then joins the thread. The fake API has no thread: its coroutines run wherever the caller runs
 * them and share a mutex with the test.
 */
#include "support.hpp"

#include <zlib.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "core/http_util.hpp"

namespace agent::relay::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The predicate is tested before the deadline, so it runs at least once even with a zero limit,
// and once more after the last sleep. It runs on the calling thread without any lock, so it must
// do its own locking.
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The work guard keeps run() from returning while nothing is queued yet. With two threads,
// handlers that share state without a strand or a lock can run at the same time.
IoRunner::IoRunner() : work_(io_.get_executor()) {
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
}

IoRunner::~IoRunner() {
  // Dropping the guard alone would let the threads finish only once all work had ended. stop()
  // makes run() return with operations still pending, so the joins cannot hang on an unfinished
  // coroutine.
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
}

void IoRunner::run(asio::awaitable<void> aw) {
  std::promise<void> promise;
  auto future = promise.get_future();
  // The completion handler refers to the promise on this stack frame, so the function must not
  // return before the handler has run.
  asio::co_spawn(strand(), std::move(aw), [&promise](std::exception_ptr e) {
    if (e) {
      promise.set_exception(e);
    } else {
      promise.set_value();
    }
  });
  if (future.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "coroutine did not finish within 30 s";
    // Returning or throwing here would leave a live coroutine with a reference to a destroyed
    // promise, so a timeout ends the whole process.
    std::abort();
  }
  // get() rethrows an exception that escaped the coroutine, on the test's thread.
  future.get();
}

// A refused registration is reported as a test failure and leaves release_ empty, which is why the
// destructor checks it before calling.
PortGrant::PortGrant(std::uint16_t port) {
  auto r = netpolicy::registerRelayLocalPort(port);
  if (!r) {
    ADD_FAILURE() << r.error().message();
    return;
  }
  release_ = std::move(*r);
}

PortGrant::~PortGrant() {
  if (release_) release_();
}

std::uint16_t unusedPort() {
  // Port 0 lets the system choose a free port. The acceptor closes when the function returns, so
  // the number handed back has no listener of ours behind it.
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

std::string gzipCompress(std::string_view data) {
  z_stream zs{};
  // Window bits of 15 select the 32 KiB window, and adding 16 makes zlib write a gzip header and
  // trailer instead of its own zlib wrapper.
  deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound depends on the parameters set by deflateInit2, so it must come after it. A buffer
  // of at least that size lets the single deflate call with Z_FINISH complete the stream, with no
  // output loop.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  // The buffer was sized for the worst case, so it is cut to the bytes really written. total_out
  // has to be read before deflateEnd releases the stream.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// The length header is added here, so callers must not pass their own. For example, status 200
// with no headers and body "x" gives "HTTP/1.1 200 X\r\nContent-Length: 1\r\n\r\nx".
std::string httpResponse(int status,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out.append(body);
  return out;
}

// ---------------------------------------------------------------------------------------
// RawHttpServer

struct RawHttpServer::Impl {
  // Declared first and so destroyed last, after the acceptor, timer and sockets that depend on it.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  RawBehaviour behaviour;
  // Never expires by itself, so a wait on it ends only through cancel(). The flag beside it
  // records that the release happened, because cancel() wakes current waiters and leaves no trace
  // for later ones. Both belong to the io thread.
  asio::steady_timer release{io, asio::steady_timer::time_point::max()};
  bool released = false;
  std::vector<std::shared_ptr<tcp::socket>> sockets;
  mutable std::mutex mu;
  std::vector<std::string> requests;
};

namespace {

asio::awaitable<void> rawSession(std::shared_ptr<RawHttpServer::Impl> impl,
                                 std::shared_ptr<tcp::socket> socket) {
  asio::streambuf buf;
  auto [ec, n] = co_await asio::async_read_until(*socket, buf, "\r\n\r\n",
                                                 asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  // n counts the bytes up to and including the blank line, but the read may have taken in more.
  // Those extra bytes stay in the buffer after consume() and become the start of the body.
  std::string head(asio::buffers_begin(buf.data()),
                   asio::buffers_begin(buf.data()) + static_cast<std::ptrdiff_t>(n));
  buf.consume(n);
  std::size_t length = 0;
  {
    const std::string lower = core::http_util::lowerAscii(head);
    auto pos = lower.find("\r\ncontent-length:");
    // The match begins with the line break so that it hits only the start of a header line, and it
    // is 17 characters long, so pos + 17 is where the value begins. stoul skips the space and
    // stops at the line end: " 12\r\n" gives 12. Without the header the length stays 0 and no body
    // is awaited.
    if (pos != std::string::npos) length = std::stoul(lower.substr(pos + 17));
  }
  std::string body(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
  while (body.size() < length) {
    // Sized to exactly what is missing, so a read cannot run past this request. With length 10 and
    // 4 bytes already buffered, at most 6 are asked for. If the peer closes early, the partial
    // body is still recorded.
    std::string more(length - body.size(), '\0');
    auto [rec, rn] =
        co_await socket->async_read_some(asio::buffer(more), asio::as_tuple(asio::use_awaitable));
    if (rec) break;
    body.append(more.data(), rn);
  }
  {
    // Recorded before any reply is written, so a client that has seen the response can rely on
    // requests() already holding its request.
    std::lock_guard lock(impl->mu);
    impl->requests.push_back(head + body);
  }
  if (!impl->behaviour.before_hold.empty()) {
    auto [wec, wn] = co_await asio::async_write(*socket, asio::buffer(impl->behaviour.before_hold),
                                                asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
  }
  if (impl->behaviour.hold) {
    // The flag is tested first because release() may have come before this session got here, in
    // which case no cancel() would follow to wake it.
    while (!impl->released) {
      auto [tec] = co_await impl->release.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)tec;
    }
    if (!impl->behaviour.after_hold.empty()) {
      auto [wec, wn] = co_await asio::async_write(*socket, asio::buffer(impl->behaviour.after_hold),
                                                  asio::as_tuple(asio::use_awaitable));
      (void)wec;
    }
  }
  error_code ignored;
  socket->shutdown(tcp::socket::shutdown_both, ignored);
  socket->close(ignored);
}

asio::awaitable<void> rawAccept(std::shared_ptr<RawHttpServer::Impl> impl,
                                std::atomic<int>* accepted) {
  // Loops until the acceptor is closed, which fails the pending accept. The counter belongs to the
  // server object and stays valid because the destructor joins the thread before the members go.
  // It counts connections, including those that never send a full request.
  for (;;) {
    auto socket = std::make_shared<tcp::socket>(impl->io);
    auto [ec] = co_await impl->acceptor.async_accept(*socket, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    accepted->fetch_add(1);
    impl->sockets.push_back(socket);
    asio::co_spawn(impl->io, rawSession(impl, socket), asio::detached);
  }
}

}  // namespace

RawHttpServer::RawHttpServer(RawBehaviour behaviour) : impl_(std::make_shared<Impl>()) {
  impl_->behaviour = std::move(behaviour);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // The socket is already listening when the port is read, so clients can connect as soon as the
  // constructor returns, even before the thread has reached run().
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, rawAccept(impl_, &accepted_), asio::detached);
  thread_ = std::thread([impl = impl_] { impl->io.run(); });
}

RawHttpServer::~RawHttpServer() {
  // Posted because the acceptor, timer and sockets are used by the io thread. A held session wakes
  // only after this handler is done, and by then its socket is closed, so after_hold does not
  // reach the client.
  asio::post(impl_->io, [impl = impl_] {
    error_code ec;
    impl->acceptor.close(ec);
    impl->released = true;
    impl->release.cancel();
    for (auto& s : impl->sockets) s->close(ec);
  });
  // Every session ends once its socket is closed; then run() runs out of work.
  thread_.join();
}

std::vector<std::string> RawHttpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

int RawHttpServer::requestCount() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(impl_->requests.size());
}

// The release is permanent: sessions that reach the hold later pass straight through it.
void RawHttpServer::release() {
  asio::post(impl_->io, [impl = impl_] {
    impl->released = true;
    impl->release.cancel();
  });
}

// ---------------------------------------------------------------------------------------
// FakeWsServer

namespace {
// The queue and the writing flag are touched on the io thread only. The ended text is also read by
// waitEnded(), so it is guarded by the server's mutex.
struct WsSession {
  explicit WsSession(tcp::socket s) : ws(std::move(s)) {}
  websocket::stream<tcp::socket> ws;
  int index = 0;
  std::deque<std::pair<bool, std::string>> outq;
  bool writing = false;
  std::optional<std::string> ended;
};
}  // namespace

struct FakeWsServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  Options options;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<int> statuses;
  std::vector<Handshake> handshakes;
  std::deque<ReceivedMessage> inbox;
  // Changed on the io thread while holding mu. Handlers on that thread may therefore read it
  // without the lock, whereas other threads must take it. Entries stay after a connection ends.
  std::vector<std::shared_ptr<WsSession>> sessions;   // accepted WebSocket connections
  std::vector<std::shared_ptr<tcp::socket>> pending;  // before the upgrade
  int pings = 0;
  asio::steady_timer forever{io, asio::steady_timer::time_point::max()};
};

namespace {

asio::awaitable<void> wsWriter(std::shared_ptr<FakeWsServer::Impl> impl,
                               std::shared_ptr<WsSession> s) {
  (void)impl;
  s->writing = true;
  while (!s->outq.empty()) {
    // The message is moved into the coroutine frame because the write refers to its bytes until it
    // completes. Messages queued meanwhile are picked up by the next turn of the loop, and a write
    // error leaves the rest unsent.
    auto [text, data] = std::move(s->outq.front());
    s->outq.pop_front();
    s->ws.text(text);
    auto [ec, n] =
        co_await s->ws.async_write(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  s->writing = false;
}

asio::awaitable<void> wsSession(std::shared_ptr<FakeWsServer::Impl> impl,
                                std::shared_ptr<tcp::socket> socket) {
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  // The upgrade request is read as plain HTTP so that the server can still refuse it with an
  // ordinary response. If it is accepted, the parsed request is passed on to async_accept.
  auto [rec, rn] =
      co_await http::async_read(*socket, buffer, req, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return;
  Handshake hs;
  hs.target = std::string(req.target());
  for (const auto& f : req)
    hs.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  // Without a query, find() gives npos and substr() keeps the whole target. "/ws?x=1" becomes
  // "/ws".
  const std::string path = hs.target.substr(0, hs.target.find('?'));
  int status = 101;
  {
    std::lock_guard lock(impl->mu);
    // A scripted status takes precedence, and the path check applies only when the outcome would
    // be 101. So a scripted 503 stays 503 on any path, and kAcceptThenClose upgrades even a path
    // that is not listed.
    if (!impl->statuses.empty()) {
      status = impl->statuses.front();
      impl->statuses.pop_front();
    }
    if (status == 101 && !impl->options.accept_paths.empty() &&
        !impl->options.accept_paths.contains(path)) {
      status = 404;
    }
    hs.status = status;
    impl->handshakes.push_back(hs);
  }
  impl->cv.notify_all();
  if (status != 101 && status != kAcceptThenClose) {
    http::response<http::string_body> res{static_cast<http::status>(status), 11};
    res.set(http::field::connection, "close");
    res.body() = "refused";
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(*socket, res, asio::as_tuple(asio::use_awaitable));
    (void)wec;
    error_code ignored;
    socket->shutdown(tcp::socket::shutdown_both, ignored);
    socket->close(ignored);
    co_return;
  }
  // Moves the connection out of the shared socket, so the pending entry no longer refers to it.
  // That is why the destructor goes through the sessions as well as the pending list.
  auto s = std::make_shared<WsSession>(std::move(*socket));
  const auto subprotocol = req[http::field::sec_websocket_protocol];
  std::string proto(subprotocol.data(), subprotocol.size());
  // Echoes the requested subprotocol value back in the 101 response. When the client asked for
  // none, the header is left out.
  s->ws.set_option(websocket::stream_base::decorator([proto](websocket::response_type& res) {
    if (!proto.empty()) res.set(http::field::sec_websocket_protocol, proto);
  }));
  // A strong pointer would form a cycle, since the server state owns the session, the session owns
  // the stream and the stream owns this callback.
  std::weak_ptr<FakeWsServer::Impl> weak = impl;
  // Beast invokes this from within a read, so pings are counted only while the session is reading.
  s->ws.control_callback([weak](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::ping) return;
    if (auto i = weak.lock()) {
      std::lock_guard lock(i->mu);
      ++i->pings;
    }
  });
  auto [aec] = co_await s->ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
  if (aec) co_return;
  {
    std::lock_guard lock(impl->mu);
    impl->sessions.push_back(s);
    // Set after the push, so the first connection gets 1.
    s->index = static_cast<int>(impl->sessions.size());
  }
  impl->cv.notify_all();
  if (status == kAcceptThenClose) {
    // This path leaves ended unset, so waitEnded() does not report such a connection.
    auto [cec] = co_await s->ws.async_close(websocket::close_code::normal,
                                            asio::as_tuple(asio::use_awaitable));
    (void)cec;
    co_return;
  }
  if (!impl->options.read_messages) {
    // Parks the coroutine without reading until the destructor cancels the timer.
    auto [tec] = co_await impl->forever.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)tec;
    co_return;
  }
  beast::flat_buffer in;
  for (;;) {
    auto [ec, n] = co_await s->ws.async_read(in, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      std::lock_guard lock(impl->mu);
      // A close handshake is told apart from a broken connection here; waitEnded() hands this text
      // to the test.
      s->ended = ec == websocket::error::closed ? std::string("close frame") : ec.message();
      break;
    }
    {
      std::lock_guard lock(impl->mu);
      impl->inbox.push_back(
          ReceivedMessage{s->index, s->ws.got_text(), beast::buffers_to_string(in.data())});
    }
    // The next read appends to this buffer, so without the consume each message would start with
    // the previous ones.
    in.consume(in.size());
    impl->cv.notify_all();
  }
  impl->cv.notify_all();
}

asio::awaitable<void> wsAccept(std::shared_ptr<FakeWsServer::Impl> impl) {
  for (;;) {
    auto socket = std::make_shared<tcp::socket>(impl->io);
    auto [ec] = co_await impl->acceptor.async_accept(*socket, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    impl->pending.push_back(socket);
    asio::co_spawn(impl->io, wsSession(impl, socket), asio::detached);
  }
}

}  // namespace

FakeWsServer::FakeWsServer(Options options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, wsAccept(impl_), asio::detached);
  thread_ = std::thread([impl = impl_] { impl->io.run(); });
}

FakeWsServer::~FakeWsServer() {
  asio::post(impl_->io, [impl = impl_] {
    error_code ec;
    impl->acceptor.close(ec);
    impl->forever.cancel();
    for (auto& s : impl->pending) s->close(ec);
    // Closes the TCP socket below the WebSocket layer, so the shutdown does not wait for a peer to
    // answer a close frame.
    for (auto& s : impl->sessions) beast::get_lowest_layer(s->ws).close(ec);
  });
  thread_.join();
}

// Adds to what is still queued. Each handshake uses up one entry, and with the queue empty the
// default of 101 applies again.
void FakeWsServer::scriptStatuses(std::vector<int> statuses) {
  std::lock_guard lock(impl_->mu);
  for (int s : statuses) impl_->statuses.push_back(s);
}

std::vector<Handshake> FakeWsServer::handshakes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->handshakes;
}

// Counts upgrades since the start, not connections that are open now.
int FakeWsServer::connections() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(impl_->sessions.size());
}

int FakeWsServer::pings() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pings;
}

// Messages that arrived earlier are returned at once, in arrival order, and each is handed out one
// time only.
std::optional<ReceivedMessage> FakeWsServer::next(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  if (!impl_->cv.wait_for(lock, limit, [&] { return !impl_->inbox.empty(); })) return std::nullopt;
  ReceivedMessage m = std::move(impl_->inbox.front());
  impl_->inbox.pop_front();
  return m;
}

void FakeWsServer::send(bool text, std::string data) {
  asio::post(impl_->io, [impl = impl_, text, data = std::move(data)]() mutable {
    // With no session yet the message is dropped without notice, so a test should first wait until
    // connections() is above zero.
    if (impl->sessions.empty()) return;
    auto s = impl->sessions.back();
    s->outq.emplace_back(text, std::move(data));
    if (!s->writing) asio::co_spawn(impl->io, wsWriter(impl, s), asio::detached);
  });
}

void FakeWsServer::drop() {
  asio::post(impl_->io, [impl = impl_] {
    if (impl->sessions.empty()) return;
    error_code ec;
    // The session's pending read fails as a result, so ended holds that error's message and not
    // "close frame".
    beast::get_lowest_layer(impl->sessions.back()->ws).close(ec);
  });
}

std::optional<std::string> FakeWsServer::waitEnded(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  std::optional<std::string> out;
  impl_->cv.wait_for(lock, limit, [&] {
    if (impl_->sessions.empty()) return false;
    // The latest session is looked up again on each wake, so a newer connection replaces the one
    // being watched. After a timeout the result is empty.
    out = impl_->sessions.back()->ended;
    return out.has_value();
  });
  return out;
}

// ---------------------------------------------------------------------------------------
// FakeRelayApi

void FakeRelayApi::script(core::Result<PendingResponse> answer) {
  std::lock_guard lock(mu_);
  script_.push_back(std::move(answer));
}

int FakeRelayApi::polls() const {
  std::lock_guard lock(mu_);
  return polls_;
}

std::vector<CompletePayload> FakeRelayApi::completions() const {
  std::lock_guard lock(mu_);
  return completions_;
}

std::optional<CompletePayload> FakeRelayApi::waitCompletion(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, limit, [&] { return !completions_.empty(); })) return std::nullopt;
  // The completion is copied, not removed, so repeated calls give the same first one.
  return completions_.front();
}

asio::awaitable<core::Result<void>> FakeRelayApi::relayComplete(core::Context ctx,
                                                                CompletePayload payload) {
  (void)ctx;
  {
    std::lock_guard lock(mu_);
    completions_.push_back(std::move(payload));
  }
  cv_.notify_all();
  co_return core::ok();
}

asio::awaitable<core::Result<PendingResponse>> FakeRelayApi::relayPending(core::Context ctx,
                                                                          int wait_seconds) {
  (void)ctx;
  (void)wait_seconds;
  // The answer is taken out under the lock but used after it is released, so the mutex is not held
  // while on_exhausted runs. That callback may call polls() or script(), which would deadlock on a
  // mutex still held here.
  std::optional<core::Result<PendingResponse>> answer;
  {
    std::lock_guard lock(mu_);
    ++polls_;
    if (!script_.empty()) {
      answer = std::move(script_.front());
      script_.pop_front();
    }
  }
  if (!answer) {
    if (on_exhausted) on_exhausted();
    // The wait time is ignored, so an exhausted script fails at once instead of holding the poll
    // open.
    co_return core::fail(core::Errc::kIo, "script done");
  }
  co_return std::move(*answer);
}

void FakeRelayApi::setRelayHeaders(core::HttpHeaders& headers) const {
  headers.emplace_back("X-Host-Key", host_key);
  headers.emplace_back("Authorization", "Bearer " + host_key);
}

}  // namespace agent::relay::testing
