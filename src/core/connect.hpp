#pragma once

// The one way the agent opens a client connection: name look-up, TCP connect under its own
// time-out, an optional CONNECT tunnel through an HTTP proxy, an optional TLS handshake with
// certificate and host-name checks, all under one deadline and the caller's Context. Every
// client (platform HTTP, relay to loopback services, WebSocket, the engine over TCP) connects
// here and speaks its protocol over the stream it gets back.
//
// The stream is an Asio type so that Beast can take it: include this header only from the
// .cpp file that talks over the stream, never from a widely included header.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <tl/expected.hpp>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/http_proxy.hpp"
#include "core/tls_client.hpp"

namespace agent::core {

using TcpSocket = boost::asio::ip::tcp::socket;
using TlsStream = boost::asio::ssl::stream<TcpSocket>;
// A connected stream: plain TCP, or TLS after a completed handshake.
using ConnectedStream = std::variant<TcpSocket, TlsStream>;

// The TCP socket under either kind of stream: to set options, shut a direction down, or close
// it (which ends every operation pending on the stream).
TcpSocket& lowestLayer(ConnectedStream& stream);

struct ConnectTls {
  std::shared_ptr<TlsClientConfig> config;  // required; its context is fetched after the connect
  // Check the peer's chain and that its certificate is for `host` (a DNS name or an IP
  // address). Off only where the operator asked for TLS without verification.
  bool verify = true;
  // Send `host` as the server name (SNI) even when it is an IP address. By default only DNS
  // names are sent, as RFC 6066 asks.
  bool sni_for_address = false;
};

struct ConnectOptions {
  std::string host;  // DNS name or IP address, no brackets; the TLS and tunnel name too
  std::uint16_t port = 0;
  // The name look-up plus the TCP connect (zero: no limit of their own).
  std::chrono::milliseconds connect_timeout{0};
  // The whole attempt: look-up, connect, tunnel, TLS handshake (nullopt: none).
  std::optional<Context::Clock::time_point> deadline;
  // Open a CONNECT tunnel to host:port through this HTTP proxy first: the look-up and the
  // connect go to the proxy, which resolves `host` itself.
  std::optional<http_proxy::Proxy> proxy;
  // Guard of the addresses `host` resolved to (IP addresses as text), called before any
  // connect on direct connections; its error ends the attempt. The connect goes only to the
  // addresses checked.
  std::function<Result<void>(std::string_view host, const std::vector<std::string>& addresses)>
      check_resolved;
  bool no_delay = false;  // TCP_NODELAY on the connected socket
  std::optional<ConnectTls> tls;
};

// The step an attempt stopped in.
enum class ConnectStage { kResolve, kConnect, kProxy, kTls };

struct ConnectError {
  enum class Kind {
    kIo,              // the network or the peer failed the step
    kRefused,         // check_resolved refused the addresses
    kTimeout,         // the deadline passed
    kConnectTimeout,  // connect_timeout passed before the TCP connect completed
    kContext,         // the context ended
  };
  // The whole error in this module's words: Errc::kIo "resolve <host>: <cause>", "connect
  // <host:port>: <cause>", "proxy CONNECT: <cause>", "tls handshake: <cause>" (or the TLS
  // config's "load CA file …"); Errc::kDeadlineExceeded "timeout" or "connect timeout"; the
  // guard's error; the context's error. Callers put their "verb object" in front of all but
  // the context's error.
  Error error;
  ConnectStage stage = ConnectStage::kResolve;
  Kind kind = Kind::kIo;
  // The text after the step's words ("Connection refused", "timeout"), for callers whose
  // messages name the steps in their own words.
  std::string cause;
};

using ConnectResult = tl::expected<ConnectedStream, ConnectError>;

// Connects to options.host:port on the calling coroutine's executor (normally a strand; the
// stream lives there). An IP address is used as it is; a name is looked up and every address
// it has is tried in turn. With TLS the handshake verifies the certificate chain against the
// config's trust store and the certificate's names against `host`.
//
// The attempt ends early, with every pending operation aborted, when the deadline or the
// connect time-out passes or the context ends; nothing of it stays behind afterwards. A name
// look-up already running in the system resolver cannot be interrupted: it is abandoned only
// once it returns.
[[nodiscard]] boost::asio::awaitable<ConnectResult> connectStream(Context ctx,
                                                                  ConnectOptions options);

}  // namespace agent::core
