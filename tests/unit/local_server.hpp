#pragma once

// A loopback HTTP server for tests: core::HttpServer on 127.0.0.1 with an io thread of its own.

#include <atomic>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "core/http_server.hpp"

namespace agent::testing {

// An HttpServer on 127.0.0.1 with its own io thread.
class LocalServer {
 public:
  LocalServer() : work_(io_.get_executor()), server_(boost::asio::make_strand(io_)) {
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LocalServer() {
    server_.close();
    work_.reset();
    io_.stop();
    thread_.join();
  }
  core::HttpServer& server() { return server_; }
  unsigned short start() {
    auto port = server_.listen("127.0.0.1", 0);
    port_ = port ? *port : 0;
    return port_;
  }
  unsigned short port() const { return port_; }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // Serves `body` with `status` at `path`, counting the requests.
  void serve(const std::string& path, int status, std::string body,
             std::atomic<int>* hits = nullptr) {
    server_.route("GET", path, [status, body = std::move(body), hits](core::ServerRequest) {
      if (hits != nullptr) ++*hits;
      return answer(status, body);
    });
  }

 private:
  static boost::asio::awaitable<core::ServerResponse> answer(int status, std::string body) {
    co_return core::ServerResponse::text(status, std::move(body));
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  core::HttpServer server_;
  std::thread thread_;
  unsigned short port_ = 0;
};

}  // namespace agent::testing
