#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/http_types.hpp"

namespace agent::core {

struct ServerRequest {
  std::string method;
  std::string target;  // as received: path plus query
  std::string path;    // percent-decoded path
  std::string query;   // raw query without '?'
  HttpHeaders headers;
  std::string body;
  std::string remote_address;  // "ip:port"

  std::optional<std::string> header(std::string_view name) const {
    return findHeader(headers, name);
  }
  // The first value of a query parameter (decoded), nullopt when absent.
  std::optional<std::string> queryParam(std::string_view name) const;
};

struct ServerResponse {
  int status = 200;
  HttpHeaders headers;
  std::string body;

  static ServerResponse text(int status, std::string body);
  static ServerResponse json(int status, std::string body);
};

struct HttpServerOptions {
  std::size_t max_body_bytes = 1024 * 1024;
  std::chrono::milliseconds read_timeout{std::chrono::seconds(30)};
  // Open connections at most (0: no limit). A connection accepted past it is closed at once,
  // unanswered; the listener goes on.
  std::size_t max_connections = 0;
};

using HttpHandler = std::function<boost::asio::awaitable<ServerResponse>(ServerRequest)>;

// A small HTTP/1.1 server for the agent's own loopback endpoints and for tests.
// Routes match method and exact path ("*" as method matches any method; 405 for a known path
// with another method, 404 for unknown paths unless a fallback is set). Keep-alive supported.
// Each connection runs on its own strand of the executor, and so do its handlers. A request
// whose body is over max_body_bytes gets 413 and the connection is closed; a connection that
// does not deliver a whole request within read_timeout (idle keep-alive included) is closed;
// an exception escaping a handler gives 500.
class HttpServer {
 public:
  HttpServer(boost::asio::any_io_executor executor, HttpServerOptions options = {});
  ~HttpServer();  // closes
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  void route(std::string method, std::string path, HttpHandler handler);
  void fallback(HttpHandler handler);

  // Binds host:port (port 0 picks a free one) and starts accepting. Returns the bound port.
  [[nodiscard]] Result<unsigned short> listen(const std::string& host, unsigned short port);
  unsigned short port() const;
  // Stops accepting and closes every open connection; in-flight handlers finish on their own.
  // Safe to call from any thread, more than once.
  void close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace agent::core
