#pragma once

// A client WebSocket connection (ws:// or wss://) for the relay: the platform dialer, the
// tunnels' two legs. Beast stays inside ws_conn.cpp.
//
// A connection lives on the executor (normally a strand) of the coroutine that dialed it;
// every method must be called there. At most one read and one write (message or ping) may be
// pending at a time; callers serialise their writes. Pings from the peer are answered while
// a read is pending; a close message from the peer is answered and ends the read with an
// error.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/http_types.hpp"

namespace agent::relay {

struct WsDialOptions {
  // Whole dial: TCP connect, TLS and WebSocket handshakes.
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(15)};
  core::HttpHeaders headers;  // sent with the handshake request
  std::string subprotocol;    // offered alone when non-empty
  // Size of the frame buffer used for masking and sending (0: Beast's default).
  std::size_t write_buffer_bytes = 0;
  // Extra PEM CA bundle trusted besides the system store (tests).
  std::string extra_ca_file;
};

struct WsMessage {
  bool text = true;
  std::string data;
};

class WsConn;

struct WsDialResult {
  std::shared_ptr<WsConn> conn;  // set on success
  std::optional<core::Error> error;
  // The HTTP status of a refused handshake (0 when no HTTP answer came).
  int http_status = 0;
};

class WsConn {
 public:
  struct Impl;
  explicit WsConn(std::shared_ptr<Impl> impl);
  ~WsConn();  // closes the connection
  WsConn(const WsConn&) = delete;
  WsConn& operator=(const WsConn&) = delete;

  // Dials `url` (ws:// or wss://). Errors: the context's error when it ended;
  // kDeadlineExceeded "i/o timeout" after handshake_timeout; kIo for connection failures;
  // kHttpStatus "bad handshake" (with http_status set) when the server answered the
  // handshake with another status than 101; kInvalidArgument for a URL that is not ws/wss.
  [[nodiscard]] static boost::asio::awaitable<WsDialResult> dial(core::Context ctx, std::string url,
                                                                 WsDialOptions options);

  // The next whole message. A message over the read limit, a close message, a passed read
  // deadline ("i/o timeout") or a broken connection is an error; the connection is then
  // unusable.
  [[nodiscard]] boost::asio::awaitable<core::Result<WsMessage>> read();
  // Sends one message. `data` must stay alive until the write completes.
  [[nodiscard]] boost::asio::awaitable<core::Result<void>> write(bool text, std::string_view data);
  // Sends a ping with an empty payload.
  [[nodiscard]] boost::asio::awaitable<core::Result<void>> ping();

  // Largest incoming message accepted (bytes).
  void setReadLimit(std::size_t bytes);
  // Called for every pong received while a read is pending.
  void setPongHandler(std::function<void()> handler);
  // When the deadline passes before it is moved, the connection is closed and the pending or
  // next read (write) fails with kDeadlineExceeded "i/o timeout". time_point::max() clears.
  void setReadDeadline(std::chrono::steady_clock::time_point deadline);
  void setWriteDeadline(std::chrono::steady_clock::time_point deadline);

  // Closes the network connection at once, without a close message. Idempotent.
  void close();
  [[nodiscard]] bool isClosed() const;
  [[nodiscard]] boost::asio::any_io_executor executor() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// "https://" -> "wss://" and then "http://" -> "ws://", first occurrence each.
std::string toWebSocketUrl(std::string_view url);

}  // namespace agent::relay
