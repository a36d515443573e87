#pragma once

// A scripted platform on 127.0.0.1 for client tests: a real core::HttpServer on its own
// io_context thread that records every request and answers from a per-path script.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/http_server.hpp"

namespace agent::client::testing {

class FakePlatform {
 public:
  FakePlatform();
  ~FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  // "http://127.0.0.1:<port>"
  std::string url() const;

  // Sets the answer to every later request for `path` (replacing the earlier one). Paths
  // without an answer get 200 "{}".
  void reply(const std::string& path, int status, std::string body, core::HttpHeaders headers = {});

  std::vector<core::ServerRequest> requests() const;
  void clearRequests();

 private:
  struct State {
    mutable std::mutex mu;
    std::vector<core::ServerRequest> requests;
    std::map<std::string, core::ServerResponse> replies;
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  core::HttpServer server_;
  unsigned short port_ = 0;
  std::thread thread_;
};

}  // namespace agent::client::testing
