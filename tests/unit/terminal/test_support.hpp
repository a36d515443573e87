#pragma once

// Helpers of the terminal tests: a loopback HTTP server on its own io thread, a scratch
// folder, and the test settings of the terminal.

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "core/http_server.hpp"
#include "terminal/settings.hpp"

namespace agent::terminal::testing {

using namespace std::chrono_literals;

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

// A scratch folder removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-term-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) != nullptr ? tmpl : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Production timings cut down for tests.
inline TerminalTimings fastTimings() {
  TerminalTimings t;
  t.download_timeout = 10s;
  t.kill_settle = 100ms;
  t.start_settle = 300ms;
  t.probe_timeout = 5s;
  t.probe_interval = 100ms;
  t.entry_phase = 3s;
  t.entry_phase_quick = 1s;
  t.detach_phase = 5s;
  t.detach_phase_quick = 3s;
  t.recheck_interval = 500ms;
  t.warm_probe_limit = 15s;
  t.warm_probe_wait = 10s;
  t.attach_timeout = 10s;
  t.http_interval = 200ms;
  return t;
}

}  // namespace agent::terminal::testing
