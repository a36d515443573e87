/*
 * Implements the client WebSocket connection on top of Beast, for plain and TLS streams alike. A
 * dial connects, performs the upgrade and yields a connection whose shared state holds the stream,
 * two deadlines and one stop reason. A timeout, the end of the dial's context and an explicit
 * close all go through one function, which records the first reason and closes the raw socket. The
 * pending operation then fails, and the recorded reason decides its error. There are no locks, so
 * everything has to run on the dialling coroutine's executor.
 */
#include "relay/ws_conn.hpp"

#include <variant>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "core/connect.hpp"
#include "core/http_client.hpp"
#include "core/http_util.hpp"

namespace agent::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using core::Errc;
using Clock = std::chrono::steady_clock;

std::string toWebSocketUrl(std::string_view url) {
  std::string out(url);
  if (auto pos = out.find("https://"); pos != std::string::npos) out.replace(pos, 8, "wss://");
  if (auto pos = out.find("http://"); pos != std::string::npos) out.replace(pos, 7, "ws://");
  return out;
}

namespace {

using PlainWs = websocket::stream<core::TcpSocket>;
using TlsWs = websocket::stream<core::TlsStream>;

// Why this side stopped the connection. kNone means it has not; the other values are final.
enum class Stop { kNone, kTimeout, kContext, kClosed };

// A deadline that closes the connection when it passes. Moving it later costs nothing; the
// timer re-arms itself when it fires early.
struct Deadline {
  explicit Deadline(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  // The deadline wanted now. The timer may be set for an earlier moment, and its handler compares
  // against this value; max() means no deadline.
  Clock::time_point at = Clock::time_point::max();
  bool armed = false;
};

}  // namespace

// Pending timer waits hold a shared pointer to this object, so it can outlive its WsConn until
// those waits have completed.
struct WsConn::Impl : std::enable_shared_from_this<WsConn::Impl> {
  explicit Impl(asio::any_io_executor ex) : strand(ex), read_deadline(ex), write_deadline(ex) {}

  asio::any_io_executor strand;
  // Empty until dial() has a connected socket. The stream sits behind a unique_ptr so that its
  // address stays the same when the pointer is moved in here; `raw_socket` relies on that.
  std::variant<std::monostate, std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws;
  tcp::socket* raw_socket = nullptr;  // the lowest layer of `ws`
  Deadline read_deadline;
  Deadline write_deadline;
  Stop stop = Stop::kNone;
  // The context's own error, set just before stopping with kContext.
  std::optional<core::Error> stop_error;
  beast::flat_buffer read_buffer;
  std::function<void()> on_pong;

  void closeSocket() {
    // Null while no stream is attached yet. Errors from the two calls below are dropped, since the
    // peer may already be gone.
    if (raw_socket == nullptr) return;
    error_code ec;
    raw_socket->shutdown(tcp::socket::shutdown_both, ec);
    raw_socket->close(ec);
  }

  void trip(Stop why) {
    // The first reason wins. A close() after a timeout changes nothing, so a later read still
    // reports "i/o timeout".
    if (stop != Stop::kNone) return;
    // Set before the socket is closed, so that the operations which fail because of the close find
    // the reason.
    stop = why;
    closeSocket();
    // Cancelling also makes the wait handlers finish and release their hold on this object.
    read_deadline.timer.cancel();
    write_deadline.timer.cancel();
  }

  void arm(Deadline& d) {
    d.armed = true;
    d.timer.expires_at(d.at);
    // The plain pointer to the deadline stays valid because `self` keeps the object that contains
    // it alive.
    d.timer.async_wait([self = shared_from_this(), dl = &d](error_code ec) {
      dl->armed = false;
      if (ec || self->stop != Stop::kNone) return;
      // With the timer set for second 10 and the deadline since moved to second 15, the handler
      // runs at 10, finds 15 and arms again. A cleared deadline is not armed again.
      if (Clock::now() >= dl->at) {
        self->trip(Stop::kTimeout);
      } else if (dl->at != Clock::time_point::max()) {
        self->arm(*dl);
      }
    });
  }

  void setDeadline(Deadline& d, Clock::time_point at) {
    if (stop != Stop::kNone) return;
    d.at = at;
    // Clearing leaves a running timer alone; its handler will find max() and do nothing.
    if (at == Clock::time_point::max()) return;
    // A later deadline needs no new timer, but an earlier one does, or it would be noticed too
    // late. Setting the new expiry cancels the old wait, whose handler then returns on its error
    // code.
    if (!d.armed || at < d.timer.expiry()) arm(d);
  }

  // The recorded reason goes before `ec`, because after a local close `ec` would only describe an
  // aborted operation. Only when this side has not stopped the connection does `ec` choose the
  // text.
  core::Error failure(std::string_view what, const error_code& ec) const {
    switch (stop) {
      case Stop::kTimeout:
        return core::Error(Errc::kDeadlineExceeded, fmt::format("{}: i/o timeout", what));
      case Stop::kContext:
        if (stop_error) return *stop_error;
        break;
      case Stop::kClosed:
        return core::Error(Errc::kIo, fmt::format("{}: use of closed network connection", what));
      case Stop::kNone:
        break;
    }
    if (ec == asio::error::eof || ec == asio::error::connection_reset) {
      // The peer went away without a close message (an abnormal closure).
      return core::Error(
          Errc::kIo,
          fmt::format("{}: websocket: close 1006 (abnormal closure): unexpected EOF", what));
    }
    if (ec == websocket::error::closed) {
      return core::Error(Errc::kIo, fmt::format("{}: websocket closed by peer", what));
    }
    return core::Error(Errc::kIo, fmt::format("{}: {}", what, ec.message()));
  }
};

namespace {

template <typename Ws>
void configure(Ws& ws, const WsDialOptions& options, const std::shared_ptr<WsConn::Impl>& impl) {
  // Turns off Beast's own timeouts and keep-alive pings, which leaves the deadlines kept here as
  // the only ones.
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                websocket::stream_base::none(), false});
  if (options.write_buffer_bytes > 0) ws.write_buffer_bytes(options.write_buffer_bytes);
  // Each message goes out as a single frame instead of being split at the write buffer's size.
  ws.auto_fragment(false);
  core::HttpHeaders headers = options.headers;
  if (!options.subprotocol.empty()) {
    headers.emplace_back("Sec-WebSocket-Protocol", options.subprotocol);
  }
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    // set() replaces an earlier field of the same name, so for a repeated name the last value
    // counts. The subprotocol is appended last and so overrides one given in the headers.
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  // The stream belongs to the connection state and owns this callback. A shared pointer here would
  // form a cycle that is never freed.
  std::weak_ptr<WsConn::Impl> weak = impl;
  ws.control_callback([weak](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::pong) return;
    auto self = weak.lock();
    if (self && self->on_pong) self->on_pong();
  });
}

template <typename Ws>
asio::awaitable<WsDialResult> handshake(Ws& ws, WsConn::Impl& impl, const std::string& host,
                                        const std::string& target) {
  WsDialResult out;
  websocket::response_type res;
  auto [ec] = co_await ws.async_handshake(res, host, target, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    // Beast reports this when the response is not a valid upgrade, and the response then carries
    // the status. If the deadline or the context stopped the connection meanwhile, that reason is
    // reported instead.
    if (ec == websocket::error::upgrade_declined && impl.stop == Stop::kNone) {
      out.http_status = res.result_int();
      out.error = core::Error(Errc::kHttpStatus, "bad handshake");
    } else {
      out.error = impl.failure("websocket handshake", ec);
    }
  }
  co_return out;
}

// A failed connect in the words of a WebSocket dial: "dial tcp <host>: <cause>" for the look-up
// and the connect, "i/o timeout" as the cause of a passed deadline.
core::Error dialError(const core::ConnectError& e, const std::string& host,
                      const std::string& host_header) {
  using Kind = core::ConnectError::Kind;
  // These errors are passed on as they are, without the dial wording.
  if (e.kind == Kind::kContext || e.kind == Kind::kRefused) return e.error;
  const bool timeout = e.kind == Kind::kTimeout || e.kind == Kind::kConnectTimeout;
  std::string words;
  switch (e.stage) {
    case core::ConnectStage::kResolve:
      words = fmt::format("dial tcp {}", host);
      break;
    case core::ConnectStage::kConnect:
      words = fmt::format("dial tcp {}", host_header);
      break;
    case core::ConnectStage::kProxy:
    case core::ConnectStage::kTls:
      if (!timeout) return e.error;  // "tls handshake: <cause>", "load CA file …"
      words = "tls handshake";
      break;
  }
  if (timeout) return core::Error(Errc::kDeadlineExceeded, fmt::format("{}: i/o timeout", words));
  return core::Error(e.error.code(), fmt::format("{}: {}", words, e.cause));
}

}  // namespace

WsConn::WsConn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsConn::~WsConn() { close(); }

asio::awaitable<WsDialResult> WsConn::dial(core::Context ctx, std::string url,
                                           WsDialOptions options) {
  WsDialResult out;
  auto parsed = boost::urls::parse_uri(url);
  const std::string scheme = parsed ? core::http_util::lowerAscii(parsed->scheme()) : "";
  // A URL that failed to parse has an empty scheme, and the short-circuit keeps `parsed` from
  // being dereferenced.
  if (!parsed || (scheme != "ws" && scheme != "wss") || parsed->encoded_host().empty()) {
    out.error = core::Error(Errc::kInvalidArgument, "malformed ws or wss URL");
    co_return out;
  }
  const bool tls = scheme == "wss";
  const std::string host = parsed->host_address();
  const std::uint16_t port =
      parsed->has_port() && !parsed->port().empty() ? parsed->port_number() : (tls ? 443 : 80);
  // An IPv6 address needs its brackets back in the Host header, as in "[::1]:81", while the
  // connect takes the bare address.
  std::string host_header =
      parsed->host_type() == boost::urls::host_type::ipv6 ? "[" + host + "]" : host;
  if (parsed->has_port() && !parsed->port().empty()) host_header += ":" + std::to_string(port);
  std::string target = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
  if (parsed->has_query()) target += "?" + std::string(parsed->encoded_query());

  if (ctx.done()) {
    out.error = ctx.errOrCancelled();
    co_return out;
  }
  // One deadline for the whole dial: connect, TLS and WebSocket handshakes.
  const auto deadline = Clock::now() + options.handshake_timeout;
  core::ConnectOptions connect;
  connect.host = host;
  connect.port = port;
  connect.deadline = deadline;
  connect.no_delay = true;
  if (tls) {
    connect.tls = core::ConnectTls{.config = core::sharedTlsClientConfig(options.extra_ca_file)};
  }
  auto connected = co_await core::connectStream(ctx, std::move(connect));
  if (!connected) {
    out.error = dialError(connected.error(), host, host_header);
    co_return out;
  }

  auto strand = co_await asio::this_coro::executor;
  auto impl = std::make_shared<Impl>(strand);
  auto conn = std::make_shared<WsConn>(impl);
  // The dial's deadline and the context both close the connection during the upgrade.
  impl->setDeadline(impl->read_deadline, deadline);
  std::weak_ptr<Impl> weak = impl;
  // Posted because the connection state may be touched only on its strand. The weak pointer covers
  // a dial that has finished and dropped the connection before the posted code runs.
  core::Subscription sub = ctx.onDone([weak, strand, ctx] {
    asio::post(strand, [weak, ctx] {
      auto self = weak.lock();
      if (!self || self->stop != Stop::kNone) return;
      // Has to be stored before the stop, since failure() returns it for kContext.
      self->stop_error = ctx.errOrCancelled();
      self->trip(Stop::kContext);
    });
  });

  if (auto* plain = std::get_if<core::TcpSocket>(&*connected)) {
    auto ws = std::make_unique<PlainWs>(std::move(*plain));
    impl->raw_socket = &ws->next_layer();
    configure(*ws, options, impl);
    // Taken before the move below, which leaves `ws` null; the stream itself stays where it is.
    PlainWs& ref = *ws;
    impl->ws = std::move(ws);
    out = co_await handshake(ref, *impl, host_header, target);
  } else {
    auto ws = std::make_unique<TlsWs>(std::move(std::get<core::TlsStream>(*connected)));
    // Two layers down: the TLS stream first, then the TCP socket under it.
    impl->raw_socket = &ws->next_layer().next_layer();
    configure(*ws, options, impl);
    TlsWs& ref = *ws;
    impl->ws = std::move(ws);
    out = co_await handshake(ref, *impl, host_header, target);
  }
  // From here on the context no longer closes the connection; ending it is up to the caller.
  sub.reset();
  if (out.error || impl->stop != Stop::kNone) {
    // The upgrade may have succeeded just as the deadline or the context stopped the connection.
    // The result is still an error, because the socket is closed.
    if (!out.error) out.error = impl->failure("websocket handshake", {});
    conn->close();
    co_return out;
  }
  // Clears the dial's deadline. Otherwise the timer still running would close a working connection
  // once the handshake time had passed.
  impl->read_deadline.at = Clock::time_point::max();
  out.conn = std::move(conn);
  co_return out;
}

namespace {

template <typename Ws>
asio::awaitable<core::Result<WsMessage>> readMessage(Ws& ws, WsConn::Impl& impl) {
  impl.read_buffer.clear();
  auto [ec, n] = co_await ws.async_read(impl.read_buffer, asio::as_tuple(asio::use_awaitable));
  // A stop counts even when the read itself succeeded, and the message is then dropped.
  if (ec || impl.stop != Stop::kNone) co_return core::fail(impl.failure("read", ec));
  WsMessage msg;
  msg.text = ws.got_text();
  msg.data = beast::buffers_to_string(impl.read_buffer.data());
  impl.read_buffer.clear();
  // Gives the memory back after a very large message. The buffer is cleared first, because
  // shrinking keeps room for unread bytes.
  if (impl.read_buffer.capacity() > 1024 * 1024) impl.read_buffer.shrink_to_fit();
  co_return msg;
}

template <typename Ws>
asio::awaitable<core::Result<void>> writeMessage(Ws& ws, WsConn::Impl& impl, bool text,
                                                 std::string_view data) {
  // Sets the type for the message about to be sent, so it has to be set before each write.
  ws.text(text);
  auto [ec, n] = co_await ws.async_write(asio::buffer(data.data(), data.size()),
                                         asio::as_tuple(asio::use_awaitable));
  if (ec || impl.stop != Stop::kNone) co_return core::fail(impl.failure("write", ec));
  co_return core::ok();
}

template <typename Ws>
asio::awaitable<core::Result<void>> sendPing(Ws& ws, WsConn::Impl& impl) {
  auto [ec] = co_await ws.async_ping({}, asio::as_tuple(asio::use_awaitable));
  if (ec || impl.stop != Stop::kNone) co_return core::fail(impl.failure("ping", ec));
  co_return core::ok();
}

}  // namespace

asio::awaitable<core::Result<WsMessage>> WsConn::read() {
  // This copy keeps the stream alive while the coroutine is suspended, even if the WsConn is
  // destroyed. write() and ping() do the same.
  std::shared_ptr<Impl> impl = impl_;
  if (impl->stop != Stop::kNone) co_return core::fail(impl->failure("read", {}));
  if (auto* p = std::get_if<std::unique_ptr<PlainWs>>(&impl->ws)) {
    auto r = co_await readMessage(**p, *impl);
    co_return r;
  }
  // No check for an empty variant is needed: dial() attaches the stream before it hands out a
  // connection.
  auto r = co_await readMessage(*std::get<std::unique_ptr<TlsWs>>(impl->ws), *impl);
  co_return r;
}

asio::awaitable<core::Result<void>> WsConn::write(bool text, std::string_view data) {
  std::shared_ptr<Impl> impl = impl_;
  if (impl->stop != Stop::kNone) co_return core::fail(impl->failure("write", {}));
  if (auto* p = std::get_if<std::unique_ptr<PlainWs>>(&impl->ws)) {
    auto r = co_await writeMessage(**p, *impl, text, data);
    co_return r;
  }
  auto r = co_await writeMessage(*std::get<std::unique_ptr<TlsWs>>(impl->ws), *impl, text, data);
  co_return r;
}

asio::awaitable<core::Result<void>> WsConn::ping() {
  std::shared_ptr<Impl> impl = impl_;
  if (impl->stop != Stop::kNone) co_return core::fail(impl->failure("ping", {}));
  if (auto* p = std::get_if<std::unique_ptr<PlainWs>>(&impl->ws)) {
    auto r = co_await sendPing(**p, *impl);
    co_return r;
  }
  auto r = co_await sendPing(*std::get<std::unique_ptr<TlsWs>>(impl->ws), *impl);
  co_return r;
}

// Does nothing when no stream is attached.
void WsConn::setReadLimit(std::size_t bytes) {
  if (auto* p = std::get_if<std::unique_ptr<PlainWs>>(&impl_->ws)) {
    (*p)->read_message_max(bytes);
  } else if (auto* t = std::get_if<std::unique_ptr<TlsWs>>(&impl_->ws)) {
    (*t)->read_message_max(bytes);
  }
}

void WsConn::setPongHandler(std::function<void()> handler) { impl_->on_pong = std::move(handler); }

void WsConn::setReadDeadline(Clock::time_point deadline) {
  impl_->setDeadline(impl_->read_deadline, deadline);
}

// Independent of the read deadline, but when either passes the whole connection is closed, for
// both directions.
void WsConn::setWriteDeadline(Clock::time_point deadline) {
  impl_->setDeadline(impl_->write_deadline, deadline);
}

void WsConn::close() {
  if (impl_) impl_->trip(Stop::kClosed);
}

// Tells whether this side has stopped the connection. A read that failed because the peer went
// away does not set it; close() or a passed deadline does.
bool WsConn::isClosed() const { return impl_->stop != Stop::kNone; }

asio::any_io_executor WsConn::executor() const { return impl_->strand; }

}  // namespace agent::relay
