#pragma once

// The HTTP/1.1 side of the sync server: one connection's requests, each handed to the server's
// handler as an HttpExchange from which the handler reads the body piece by piece (so a body
// never has to fit in memory) and to which it writes one answer, possibly streamed from a
// file. Beast stays in http_exchange.cpp.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/error.hpp"

namespace agent::workspace {

struct RequestHead {
  std::string method;                           // as sent ("GET", "PUT", ...)
  std::string path;                             // percent-decoded path
  std::string query;                            // raw query without "?"
  std::string remote;                           // "ip:port" of the client
  std::optional<std::uint64_t> content_length;  // nullopt: chunked or no body
  bool has_body = false;

  // The first value of a query key, form-decoded; nullopt when the key is absent.
  std::optional<std::string> queryValue(std::string_view key) const;
};

// One request and its answer. Used only inside the handler call on the connection's strand.
class HttpExchange {
 public:
  struct Impl;
  explicit HttpExchange(Impl* impl) : impl_(impl) {}

  const RequestHead& head() const;

  using BodySink = std::function<core::Result<void>(std::string_view)>;
  // Reads the request body to its end and hands it to sink piece by piece; sends the interim
  // "100 Continue" first when the client waits for it. Returns the body's length. Errors:
  // kTooLarge once more than `limit` bytes arrived (reading stops there, nothing more goes to
  // the sink), kIo / kDeadlineExceeded for the connection, the sink's errors unchanged.
  [[nodiscard]] boost::asio::awaitable<core::Result<std::uint64_t>> readBody(std::uint64_t limit,
                                                                             BodySink sink);

  // The answer (one per exchange). A request whose body was not read to its end gets
  // "Connection: close"; the rest of its body is then read and dropped (within bounds) before
  // the connection closes, so the client sees the answer rather than a reset.
  [[nodiscard]] boost::asio::awaitable<void> reply(int status, std::string_view content_type,
                                                   std::string body);
  // message + "\n" as text/plain.
  [[nodiscard]] boost::asio::awaitable<void> replyText(int status, std::string_view message);
  [[nodiscard]] boost::asio::awaitable<void> replyNoContent();
  // Status line and headers, then `size` bytes of fd from offset 0 (sendfile). A failure after
  // the head went out closes the connection (the client sees a short body).
  [[nodiscard]] boost::asio::awaitable<core::Result<void>> replyFile(int status,
                                                                     std::string_view content_type,
                                                                     int fd, std::uint64_t size);

  bool replied() const;

 private:
  Impl* impl_;
};

struct ConnectionOptions {
  // A connection on which one read or write of the client makes no progress for this long is
  // closed (an idle keep-alive connection included). Time the handler spends on the engine
  // between those is not counted.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  std::uint32_t header_limit = 16 * 1024;
  // The unread rest of a refused request's body is dropped for at most this long / this many
  // bytes before the connection closes.
  std::chrono::milliseconds drain_time{std::chrono::seconds(5)};
  std::uint64_t drain_bytes = 512ull * 1024 * 1024;
};

using ExchangeHandler = std::function<boost::asio::awaitable<void>(HttpExchange&)>;

// Serves requests on the socket (which lives on the caller's strand) one after the other
// until the client closes it, an error occurs, or an answer closes it. A handler that returns
// without answering gets 500.
[[nodiscard]] boost::asio::awaitable<void> serveHttpConnection(
    std::shared_ptr<boost::asio::ip::tcp::socket> sock, ExchangeHandler handler,
    ConnectionOptions options);

}  // namespace agent::workspace
