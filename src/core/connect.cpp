/*
 * Builds a connected client stream as a chain of coroutines that share one Attempt.
 * connectStream() picks the address to dial, the proxy's or the target's, then runs resolve(), the
 * TCP connect, openTunnel() and handshake() in that order, leaving out the last two when the
 * options don't ask for them. A network step hands a deferred operation to Attempt::race() and
 * then passes the error code to Attempt::failure(), whose answer decides whether the chain goes
 * on. A single socket serves the connect, the tunnel and TLS, and is finally moved into the
 * returned variant.
 */
#include "core/connect.hpp"

#include <array>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "core/http_util.hpp"

namespace agent::core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = Context::Clock;

// The reference points into the variant, so it holds only while `stream` lives and keeps the same
// alternative.
TcpSocket& lowestLayer(ConnectedStream& stream) {
  if (auto* tls = std::get_if<TlsStream>(&stream)) return tls->next_layer();
  return std::get<TcpSocket>(stream);
}

namespace {

using Kind = ConnectError::Kind;

// The time limit and the cancellation of one attempt. Every step runs through race(): the
// step's operation against one timer, in a parallel group whose cancellation slot the
// context feeds, so whichever ends first aborts the other and nothing is left pending.
class Attempt {
 public:
  Attempt(const Context& ctx, const asio::any_io_executor& ex, const ConnectOptions& options)
      : ctx_(ctx), bridge_(ctx, ex), timer_(ex), deadline_(options.deadline) {
    const auto connect_timeout = options.connect_timeout;
    if (connect_timeout.count() > 0) {
      const auto at = Clock::now() + connect_timeout;
      // connect_limit_ is set only when it comes before the deadline, because failure() reads its
      // presence as the reason for a time-out. With a 3 s limit and a deadline 10 s away the timer
      // gets 3 s and reports "connect timeout"; with a 30 s limit it gets the 10 s deadline and
      // reports "timeout".
      if (!deadline_ || at < *deadline_) connect_limit_ = at;
    }
    // Without a limit the timer is set to time_point::max(), so race() can wait on it in the same
    // way and it just never fires.
    timer_.expires_at(connect_limit_ ? *connect_limit_
                                     : deadline_.value_or(Clock::time_point::max()));
  }

  // The connect time-out ends with the TCP connect; the later steps have the deadline only.
  void connected() {
    connect_limit_.reset();
    timer_.expires_at(deadline_.value_or(Clock::time_point::max()));
  }

  // Runs `op`, a deferred operation completing with (error_code, Rs...), and returns its
  // results. When the limit or the context cut it short, failure() says so afterwards.
  template <typename... Rs, typename Op>
  asio::awaitable<std::tuple<error_code, Rs...>> race(Op op) {
    // The timer goes in first, so index 0 in the completion order means the timer. Its expiry is
    // absolute: successive steps use up the same time budget, and a step started after the expiry
    // is cut short at once.
    auto group =
        asio::experimental::make_parallel_group(timer_.async_wait(asio::deferred), std::move(op));
    auto waiting = std::move(group).async_wait(
        asio::experimental::wait_for_one(),
        asio::bind_cancellation_slot(bridge_.slot(), asio::use_awaitable));
    // The group completes only after both operations have, the cancelled one included, so sockets
    // and buffers that `op` refers to may be destroyed once this returns. Its first result is the
    // order array, not an error code, so use_awaitable hands the codes back instead of throwing.
    auto results = co_await std::move(waiting);
    co_return std::apply(
        [this](const std::array<std::size_t, 2>& order, error_code timer_ec, error_code ec,
               Rs... rs) {
          // When the context cancels the group, the timer may also finish first, but with an
          // error; only a wait that ended without one is a time-out.
          if (order[0] == 0 && !timer_ec) timed_out_ = true;
          return std::tuple<error_code, Rs...>(ec, std::move(rs)...);
        },
        std::move(results));
  }

  // Why the attempt must stop after a step that ended with `ec` (nullopt: go on). `words`
  // names the step in error texts ("connect 127.0.0.1:80").
  std::optional<ConnectError> failure(ConnectStage stage, std::string_view words,
                                      const error_code& ec) const {
    // The context is asked first, because its cancellation reaches `ec` only as a plain
    // operation_aborted. A step that succeeded is still given up if the context has ended or the
    // timer fired first.
    if (ctx_.done()) {
      Error e = ctx_.errOrCancelled();
      std::string cause = e.message();
      return ConnectError{std::move(e), stage, Kind::kContext, std::move(cause)};
    }
    if (timed_out_) {
      const bool connect_limit = connect_limit_.has_value();
      std::string cause = connect_limit ? "connect timeout" : "timeout";
      return ConnectError{Error(Errc::kDeadlineExceeded, cause), stage,
                          connect_limit ? Kind::kConnectTimeout : Kind::kTimeout, cause};
    }
    if (!ec) return std::nullopt;
    // Neither the context nor the timer explains this abort, so it gets the code kCancelled but
    // stays Kind::kIo.
    if (ec == asio::error::operation_aborted) {
      return ConnectError{Error(Errc::kCancelled, fmt::format("{}: operation cancelled", words)),
                          stage, Kind::kIo, "operation cancelled"};
    }
    return ioError(stage, words, ec.message());
  }

  static ConnectError ioError(ConnectStage stage, std::string_view words, std::string cause) {
    // With the words "proxy CONNECT" and the cause "403 Forbidden" the error reads "proxy CONNECT:
    // 403 Forbidden", while `cause` keeps only the second part.
    std::string text = words.empty() ? cause : fmt::format("{}: {}", words, cause);
    return ConnectError{Error(Errc::kIo, std::move(text)), stage, Kind::kIo, std::move(cause)};
  }

 private:
  Context ctx_;
  // Has a single cancellation slot, so the races of one attempt must run one after another.
  CancelBridge bridge_;
  asio::steady_timer timer_;
  std::optional<Clock::time_point> deadline_;
  std::optional<Clock::time_point> connect_limit_;  // while it bounds the timer
  // Set by race() and never cleared: once the timer has won, failure() stops the attempt.
  bool timed_out_ = false;
};

// The addresses to try: an IP address as it is, a name through the system resolver.
asio::awaitable<tl::expected<std::vector<tcp::endpoint>, ConnectError>> resolve(
    Attempt& at, const std::string& host, std::uint16_t port) {
  std::vector<tcp::endpoint> endpoints;
  error_code parse_ec;
  const auto address = asio::ip::make_address(host, parse_ec);
  if (!parse_ec) {
    endpoints.emplace_back(address, port);
    co_return endpoints;
  }
  tcp::resolver resolver(co_await asio::this_coro::executor);
  const std::string service = std::to_string(port);
  auto op = resolver.async_resolve(host, service, asio::deferred);
  auto [ec, results] = co_await at.race<tcp::resolver::results_type>(std::move(op));
  if (auto e = at.failure(ConnectStage::kResolve, fmt::format("resolve {}", host), ec)) {
    co_return tl::unexpected(std::move(*e));
  }
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  co_return endpoints;
}

// Asks the proxy on `socket` for a tunnel to host:port.
asio::awaitable<std::optional<ConnectError>> openTunnel(Attempt& at, TcpSocket& socket,
                                                        const ConnectOptions& options) {
  constexpr std::string_view kWords = "proxy CONNECT";
  // Serves as both request target and Host header, so port 443 on example.com is asked for as
  // "CONNECT example.com:443 HTTP/1.1".
  const std::string authority = http_util::joinHostPort(options.host, options.port);
  http::request<http::empty_body> req{http::verb::connect, authority, 11};
  req.set(http::field::host, authority);
  if (!options.proxy->authorization.empty()) {
    req.set(http::field::proxy_authorization, options.proxy->authorization);
  }
  auto write = http::async_write(socket, req, asio::deferred);
  auto [wec, written] = co_await at.race<std::size_t>(std::move(write));
  if (auto e = at.failure(ConnectStage::kProxy, kWords, wec)) co_return e;

  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  // Without this, a success answer lacking a Content-Length would be read until the proxy closes
  // the connection, and the tunnel would never get going.
  parser.skip(true);  // a CONNECT answer has no body
  auto read = http::async_read(socket, buffer, parser, asio::deferred);
  auto [rec, read_bytes] = co_await at.race<std::size_t>(std::move(read));
  if (auto e = at.failure(ConnectStage::kProxy, kWords, rec)) co_return e;
  const int code = parser.get().result_int();
  // Any 2xx status opens the tunnel; others, such as 407, end the attempt with the status and the
  // proxy's reason phrase as the cause.
  if (code < 200 || code >= 300) {
    co_return Attempt::ioError(ConnectStage::kProxy, kWords,
                               fmt::format("{} {}", code, std::string(parser.get().reason())));
  }
  co_return std::nullopt;
}

// Wraps `socket` in TLS for options.host and completes the handshake.
asio::awaitable<tl::expected<TlsStream, ConnectError>> handshake(Attempt& at, TcpSocket socket,
                                                                 const ConnectOptions& options) {
  const ConnectTls& tls = *options.tls;
  auto context = tls.config->context();
  if (!context) {
    // The step's words are left empty so that the config's own message stands alone as the error
    // text.
    co_return tl::unexpected(Attempt::ioError(ConnectStage::kTls, "", context.error().message()));
  }
  TlsStream stream(std::move(socket), **context);
  error_code ip_ec;
  asio::ip::make_address(options.host, ip_ec);
  if ((ip_ec || tls.sni_for_address) &&
      SSL_set_tlsext_host_name(stream.native_handle(), options.host.c_str()) != 1) {
    co_return tl::unexpected(Attempt::ioError(ConnectStage::kTls, "", "set TLS server name"));
  }
  if (tls.verify) {
    // Both settings are needed: verify_peer makes a bad chain fail the handshake, and the callback
    // adds the match against the host, without which a valid certificate for some other name would
    // pass.
    stream.set_verify_mode(ssl::verify_peer);
    stream.set_verify_callback(ssl::host_name_verification(options.host));
  } else {
    stream.set_verify_mode(ssl::verify_none);
  }
  auto op = stream.async_handshake(ssl::stream_base::client, asio::deferred);
  auto [ec] = co_await at.race<>(std::move(op));
  if (auto e = at.failure(ConnectStage::kTls, "tls handshake", ec)) {
    co_return tl::unexpected(std::move(*e));
  }
  co_return stream;
}

}  // namespace

asio::awaitable<ConnectResult> connectStream(Context ctx, ConnectOptions options) {
  auto ex = co_await asio::this_coro::executor;
  Attempt at(ctx, ex, options);
  // No step has run yet, so this can only report a context that had already ended; a deadline
  // already passed shows up in the first race().
  if (auto e = at.failure(ConnectStage::kResolve, "", {})) co_return tl::unexpected(*e);

  const bool tunnel = options.proxy.has_value();
  const std::string& dial_host = tunnel ? options.proxy->host : options.host;
  const std::uint16_t dial_port = tunnel ? options.proxy->port : options.port;
  auto endpoints = co_await resolve(at, dial_host, dial_port);
  if (!endpoints) co_return tl::unexpected(std::move(endpoints.error()));
  // An IP address given as the host reaches the guard too, since resolve() returns it as a
  // one-entry list.
  if (!tunnel && options.check_resolved) {
    std::vector<std::string> addresses;
    for (const auto& ep : *endpoints) addresses.push_back(ep.address().to_string());
    auto checked = options.check_resolved(options.host, addresses);
    if (!checked) {
      std::string cause = checked.error().message();
      co_return tl::unexpected(ConnectError{std::move(checked.error()), ConnectStage::kResolve,
                                            Kind::kRefused, std::move(cause)});
    }
  }

  TcpSocket socket(ex);
  // Tries the endpoints in list order and fails with the last error. The timer covers the whole
  // sequence, so one unresponsive address can use up the time of those after it.
  auto connect = asio::async_connect(socket, *endpoints, asio::deferred);
  auto [cec, peer] = co_await at.race<tcp::endpoint>(std::move(connect));
  const std::string words = "connect " + http_util::joinHostPort(dial_host, dial_port);
  if (auto e = at.failure(ConnectStage::kConnect, words, cec)) co_return tl::unexpected(*e);
  // Has to come after failure(), which needs connect_limit_ to tell the two time-outs apart.
  at.connected();
  if (options.no_delay) {
    // A failure to set the option doesn't end the attempt; the connection goes on without it.
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
  }

  if (tunnel) {
    auto refused = co_await openTunnel(at, socket, options);
    if (refused) co_return tl::unexpected(std::move(*refused));
  }
  if (!options.tls) co_return ConnectedStream(std::in_place_type<TcpSocket>, std::move(socket));
  // After a tunnel the same socket leads to the target, so this handshake is with options.host and
  // not with the proxy.
  auto stream = co_await handshake(at, std::move(socket), options);
  if (!stream) co_return tl::unexpected(std::move(stream.error()));
  co_return ConnectedStream(std::in_place_type<TlsStream>, std::move(*stream));
}

}  // namespace agent::core
