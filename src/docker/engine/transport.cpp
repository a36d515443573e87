// Unix-socket, TCP and TCP+TLS connections to the engine.

#include "docker/engine/transport.hpp"

#include <sys/socket.h>

#include <cerrno>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/connect.hpp"

namespace asio = boost::asio;
using boost::system::error_code;

namespace agent::docker::engine {

namespace {

// Makes each awaited operation yield its error code as a value next to its result instead of
// throwing, which is why the callers below unpack `[ec, n]` or `[ec]`.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Non-blocking look at an idle socket: healthy when nothing is readable yet.
bool peekIdle(int fd) {
  // A closed socket hands out a negative descriptor, so it counts as unusable without a system
  // call.
  if (fd < 0) return false;
  char c = 0;
  // MSG_PEEK leaves a waiting byte in the socket's queue and MSG_DONTWAIT keeps the call from
  // blocking the executor thread, so the check neither consumes data nor waits.
  ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  // EAGAIN means the connection is open and silent, the one outcome that counts as healthy. Other
  // errors, such as a reset, make the connection unusable.
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
  return false;  // 0: the peer closed; > 0: unexpected data on an idle connection
}

// Owns a plain asio socket and serves both the Unix-socket and the TCP case, since the two socket
// types share the calls used here. The socket is moved in already connected.
template <typename Socket>
class SocketConnection final : public Connection {
 public:
  explicit SocketConnection(Socket sock) : sock_(std::move(sock)) {}

  asio::any_io_executor executor() const override {
    // asio's socket get_executor() is not a const member, hence the cast; the call does not change
    // the socket.
    return const_cast<Socket&>(sock_).get_executor();
  }
  Task<IoResult> readSome(asio::mutable_buffer buf) override {
    auto [ec, n] = co_await sock_.async_read_some(buf, kTuple);
    co_return IoResult{ec, n};
  }
  Task<IoResult> writeAll(asio::const_buffer buf) override {
    // async_write repeats partial writes until the buffer is sent or an error occurs, so n is
    // smaller than the buffer only together with an error. The caller must keep the buffer's
    // memory alive until then.
    auto [ec, n] = co_await asio::async_write(sock_, buf, kTuple);
    co_return IoResult{ec, n};
  }
  error_code shutdownWrite() override {
    error_code ec;
    sock_.shutdown(Socket::shutdown_send, ec);
    return ec;
  }
  void close() override {
    error_code ignored;
    sock_.close(ignored);
  }
  bool idleHealthy() override { return sock_.is_open() && peekIdle(sock_.native_handle()); }

 private:
  Socket sock_;
};

using core::TlsStream;

// The TLS counterpart of SocketConnection. Reads and writes go through the TLS stream, while
// half-close, close and the idle check act on the TCP socket beneath it.
class TlsConnection final : public Connection {
 public:
  explicit TlsConnection(std::shared_ptr<TlsStream> stream) : stream_(std::move(stream)) {}

  asio::any_io_executor executor() const override { return stream_->get_executor(); }
  Task<IoResult> readSome(asio::mutable_buffer buf) override {
    auto [ec, n] = co_await stream_->async_read_some(buf, kTuple);
    // A peer that drops the TCP connection without a TLS close_notify yields stream_truncated.
    // Mapping it to eof gives callers the same end-of-stream code as a plain socket, so they need
    // no TLS case of their own.
    if (ec == asio::ssl::error::stream_truncated) ec = asio::error::eof;
    co_return IoResult{ec, n};
  }
  Task<IoResult> writeAll(asio::const_buffer buf) override {
    auto [ec, n] = co_await asio::async_write(*stream_, buf, kTuple);
    co_return IoResult{ec, n};
  }
  // TLS has no half-close of its own; ending the TCP sending direction makes the engine's
  // read of our side end, which is what closes an exec's standard input.
  error_code shutdownWrite() override {
    error_code ec;
    stream_->lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    return ec;
  }
  void close() override {
    error_code ignored;
    // Closes the TCP socket directly, with no close_notify exchange, so closing never waits for
    // the peer.
    stream_->lowest_layer().close(ignored);
  }
  bool idleHealthy() override {
    auto& sock = stream_->lowest_layer();
    // The peek sees raw TCP bytes, not decrypted data: an unread TLS record of whatever type makes
    // the connection count as not idle.
    return sock.is_open() && peekIdle(sock.native_handle());
  }

 private:
  std::shared_ptr<TlsStream> stream_;
};

// Runs close_fn(*target) on the executor when ctx ends (unless target is gone by then).
template <typename T, typename F>
core::Subscription closeWhenDone(const Context& ctx, asio::any_io_executor ex,
                                 const std::shared_ptr<T>& target, F close_fn) {
  // The callback holds only a weak reference, so a long-lived context does not keep the target
  // alive after the connect attempt is over.
  std::weak_ptr<T> weak = target;
  return ctx.onDone([ex, weak, close_fn] {
    // The context may end on another thread, and asio sockets must not be used from two threads at
    // once. Posting moves the close to the socket's executor; the target is looked up there, when
    // the close really runs.
    asio::post(ex, [weak, close_fn] {
      if (auto t = weak.lock()) close_fn(*t);
    });
  });
}

// Chooses the error of a failed connect. The context comes first because its end closes the
// socket, and the connect then fails with a mere "operation aborted" that would hide the time-out
// or cancellation. It also covers a connect that succeeded just as the context ended, where ec is
// clear.
Result<std::shared_ptr<Connection>> connectFailure(const Context& ctx, const std::string& what,
                                                   const error_code& ec) {
  if (ctx.done()) return core::fail(ctx.errOrCancelled());
  return core::failf(core::Errc::kIo, "connect {}: {}", what, ec.message());
}

class UnixTransport final : public Transport {
 public:
  explicit UnixTransport(std::string path) : path_(std::move(path)) {}

  Task<Result<std::shared_ptr<Connection>>> connect(const Context& ctx,
                                                    asio::any_io_executor ex) override {
    using Proto = asio::local::stream_protocol;
    // Held by shared_ptr only so that closeWhenDone can watch it through a weak_ptr; the socket
    // itself is moved out on success.
    auto sock = std::make_shared<Proto::socket>(ex);
    auto sub = closeWhenDone(ctx, ex, sock, [](Proto::socket& s) {
      error_code ignored;
      s.close(ignored);
    });
    // A context that has already ended returns here, before a connection is attempted.
    if (ctx.done()) co_return core::fail(ctx.errOrCancelled());
    auto [ec] = co_await sock->async_connect(Proto::endpoint(path_), kTuple);
    // Drops the subscription before the result is examined: from here on the end of the connect
    // context must not close the socket, which is about to outlive it in the Connection. The check
    // of ctx.done() below catches a context that ended earlier.
    sub.reset();
    if (ec || ctx.done()) co_return connectFailure(ctx, describe(), ec);
    co_return std::make_shared<SocketConnection<Proto::socket>>(std::move(*sock));
  }
  std::string hostHeader() const override { return "docker"; }
  std::string describe() const override { return "unix " + path_; }

 private:
  std::string path_;
};

// Connects over TCP, or TCP with TLS when tls_ is set. The TLS configuration is built once by
// makeTransport and shared by all connections of this transport.
class TcpTransport final : public Transport {
 public:
  TcpTransport(EngineAddress address, std::shared_ptr<core::TlsClientConfig> tls, bool verify)
      : address_(std::move(address)), tls_(std::move(tls)), verify_(verify) {}

  // Connects on the calling coroutine's executor, which is `executor` for every caller.
  Task<Result<std::shared_ptr<Connection>>> connect(const Context& ctx,
                                                    asio::any_io_executor) override {
    core::ConnectOptions options;
    options.host = address_.host;
    options.port = address_.port;
    options.no_delay = true;
    if (tls_) {
      // The engine's certificate may name its address: the server name goes out even then.
      options.tls = core::ConnectTls{.config = tls_, .verify = verify_, .sni_for_address = true};
    }
    auto connected = co_await core::connectStream(ctx, std::move(options));
    if (!connected) co_return core::fail(connectError(connected.error()));
    // The variant holds a TlsStream or a plain TcpSocket, depending on whether options.tls was set
    // above.
    if (auto* tls = std::get_if<TlsStream>(&*connected)) {
      co_return std::make_shared<TlsConnection>(std::make_shared<TlsStream>(std::move(*tls)));
    }
    co_return std::make_shared<SocketConnection<core::TcpSocket>>(
        std::move(std::get<core::TcpSocket>(*connected)));
  }
  std::string hostHeader() const override {
    if (address_.host.find(':') != std::string::npos) {
      return fmt::format("[{}]:{}", address_.host, address_.port);
    }
    return fmt::format("{}:{}", address_.host, address_.port);
  }
  std::string basePath() const override { return address_.base_path; }
  std::string describe() const override { return describeAddress(address_); }

 private:
  // "connect <address>: <cause>", the TLS step's own words kept after the address.
  core::Error connectError(const core::ConnectError& e) const {
    // Context and refusal errors are passed on unchanged, without the address in front.
    switch (e.kind) {
      case core::ConnectError::Kind::kContext:
      case core::ConnectError::Kind::kRefused:
        return e.error;
      default:
        break;
    }
    // Errors of the TLS stage are wrapped so that their own text survives; for the remaining ones
    // the message is rebuilt from the cause, and the error code is kept.
    if (e.stage == core::ConnectStage::kTls) return e.error.wrap("connect " + describe());
    return core::Error(e.error.code(), fmt::format("connect {}: {}", describe(), e.cause));
  }

  EngineAddress address_;
  // Null means plain TCP; verify_ is then not used.
  std::shared_ptr<core::TlsClientConfig> tls_;
  bool verify_ = true;
};

// Builds the client-side TLS context from the configured files. An empty file name skips its step,
// and a file that fails to load ends the function with an error naming it. Peer verification is
// not decided here: that flag travels separately to TcpTransport.
Result<std::shared_ptr<core::TlsClientConfig>> makeTlsConfig(const TlsFiles& files) {
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  error_code ec;
  // Rules out everything below TLS 1.2.
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1,
                   ec);
  if (!files.ca_file.empty()) {
    ctx->load_verify_file(files.ca_file, ec);
    if (ec) {
      return core::failf(core::Errc::kInvalidArgument, "docker tls: load {}: {}", files.ca_file,
                         ec.message());
    }
  } else {
    // Without a CA file the system's default trust store is used.
    ctx->set_default_verify_paths(ec);
  }
  if (!files.cert_file.empty()) {
    ctx->use_certificate_chain_file(files.cert_file, ec);
    if (ec) {
      return core::failf(core::Errc::kInvalidArgument, "docker tls: load {}: {}", files.cert_file,
                         ec.message());
    }
  }
  if (!files.key_file.empty()) {
    // The key is loaded after the certificate, so OpenSSL can compare the two and report a key
    // that does not belong to it as a load error here instead of in a later handshake.
    ctx->use_private_key_file(files.key_file, asio::ssl::context::pem, ec);
    if (ec) {
      return core::failf(core::Errc::kInvalidArgument, "docker tls: load {}: {}", files.key_file,
                         ec.message());
    }
  }
  return std::make_shared<core::TlsClientConfig>(std::move(ctx));
}

}  // namespace

Result<std::shared_ptr<Transport>> makeTransport(const EngineAddress& address,
                                                 const std::optional<TlsFiles>& tls) {
  switch (address.kind) {
    case AddressKind::kUnix:
      return std::make_shared<UnixTransport>(address.path);
    case AddressKind::kNamedPipe:
      return core::failf(core::Errc::kUnsupportedPlatform,
                         "docker host {}: named pipes are not available on this platform",
                         address.path);
    case AddressKind::kTcp: {
      std::shared_ptr<core::TlsClientConfig> config;
      bool verify = false;
      // The presence of the TLS settings, not the address or port, decides between TLS and plain
      // TCP.
      if (tls) {
        auto made = makeTlsConfig(*tls);
        if (!made) return core::fail(made.error());
        config = *made;
        verify = tls->verify;
      }
      return std::make_shared<TcpTransport>(address, std::move(config), verify);
    }
  }
  // Reached only if kind holds a value outside the enumerators handled above.
  return core::fail(core::Errc::kInvalidArgument, "docker host: unknown address kind");
}

}  // namespace agent::docker::engine
