#pragma once

// Local peers for the relay tests: an io_context runner, a scripted raw HTTP service, a
// WebSocket server playing the platform (or a local WebSocket service), a fake RelayAPI and
// small helpers. Every server listens on 127.0.0.1 port 0 and runs on its own thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/http_types.hpp"
#include "core/log.hpp"
#include "netpolicy/relay_ports.hpp"
#include "relay/relay_api.hpp"

namespace agent::relay::testing {

using namespace std::chrono_literals;

// Waits until pred() holds, at most `limit`; true when it did.
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5000ms);

// An io_context run by two threads for the code under test.
class IoRunner {
 public:
  IoRunner();
  ~IoRunner();
  boost::asio::io_context& io() { return io_; }
  boost::asio::any_io_executor strand() { return boost::asio::make_strand(io_); }

  // Runs the awaitable on a new strand and waits (at most 30 s) for its result.
  template <typename T>
  T run(boost::asio::awaitable<T> aw) {
    std::promise<T> promise;
    auto future = promise.get_future();
    boost::asio::co_spawn(strand(), std::move(aw), [&promise](std::exception_ptr e, T v) {
      if (e) {
        promise.set_exception(e);
      } else {
        promise.set_value(std::move(v));
      }
    });
    if (future.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish within 30 s";
      std::abort();
    }
    return future.get();
  }
  void run(boost::asio::awaitable<void> aw);

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Registers a port in the process-wide relay port registry for the test's duration.
class PortGrant {
 public:
  explicit PortGrant(std::uint16_t port);
  ~PortGrant();
  PortGrant(const PortGrant&) = delete;
  PortGrant& operator=(const PortGrant&) = delete;

 private:
  netpolicy::RelayPortRelease release_;
};

// A port nothing listens on (bound once, then closed).
std::uint16_t unusedPort();

std::string gzipCompress(std::string_view data);

// A scripted HTTP service: for each connection it reads one request (head and a
// Content-Length body), records it, writes `before_hold`, then (when `hold`) waits for
// release() or the server's end, writes `after_hold` and closes.
struct RawBehaviour {
  std::string before_hold;
  bool hold = false;
  std::string after_hold;
};

// Answers every request at once with `response`.
inline RawBehaviour immediate(std::string response) {
  RawBehaviour b;
  b.before_hold = std::move(response);
  return b;
}

class RawHttpServer {
 public:
  explicit RawHttpServer(RawBehaviour behaviour);
  ~RawHttpServer();
  std::uint16_t port() const { return port_; }
  std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_.load(); }
  // Requests read so far (head and body as received).
  std::vector<std::string> requests() const;
  int requestCount() const;
  void release();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// "HTTP/1.1 <status> X\r\n<headers>Content-Length: n\r\n\r\n<body>"
std::string httpResponse(int status,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         std::string_view body);

struct ReceivedMessage {
  int conn = 0;  // 1 for the first accepted WebSocket connection
  bool text = true;
  std::string data;
};

struct Handshake {
  std::string target;
  core::HttpHeaders headers;
  int status = 101;
};

// A scripted handshake status: accept the connection, then close it with a close message.
inline constexpr int kAcceptThenClose = -1;

// A WebSocket server on 127.0.0.1 (the platform, or a local WebSocket service).
class FakeWsServer {
 public:
  struct Options {
    std::set<std::string> accept_paths;  // paths (query excluded) that upgrade; empty: all
    bool read_messages = true;           // false: never read (so never answer pings)
  };
  explicit FakeWsServer(Options options);
  FakeWsServer() : FakeWsServer(Options{}) {}
  ~FakeWsServer();

  std::uint16_t port() const { return port_; }
  std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The next handshakes are answered with these statuses (101 accepts) before accepting.
  void scriptStatuses(std::vector<int> statuses);
  std::vector<Handshake> handshakes() const;
  int connections() const;
  int pings() const;

  // The next message from any connection, waiting at most `limit`.
  std::optional<ReceivedMessage> next(std::chrono::milliseconds limit = 5000ms);
  // Sends on the latest connection.
  void send(bool text, std::string data);
  // Closes the latest connection's socket without a close message.
  void drop();
  // How the latest connection ended: "close frame", the read error, or nullopt while open
  // (waits at most `limit`).
  std::optional<std::string> waitEnded(std::chrono::milliseconds limit = 5000ms);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A RelayAPI whose long poll answers from a script and whose completions are recorded.
class FakeRelayApi : public RelayAPI {
 public:
  std::string base_url = "http://127.0.0.1:1";
  std::string host_key = "hk-test";

  void script(core::Result<PendingResponse> answer);
  // Called when the script is exhausted (the poll then fails with "script done").
  std::function<void()> on_exhausted;
  int polls() const;
  std::vector<CompletePayload> completions() const;
  std::optional<CompletePayload> waitCompletion(std::chrono::milliseconds limit = 5000ms);

  boost::asio::awaitable<core::Result<void>> relayComplete(core::Context ctx,
                                                           CompletePayload payload) override;
  boost::asio::awaitable<core::Result<PendingResponse>> relayPending(core::Context ctx,
                                                                     int wait_seconds) override;
  std::string serverBaseUrl() const override { return base_url; }
  void setRelayHeaders(core::HttpHeaders& headers) const override;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<core::Result<PendingResponse>> script_;
  int polls_ = 0;
  std::vector<CompletePayload> completions_;
};

// Captures the process-wide log lines while it lives (lines below the minimum level, Info,
// never arrive).
class LogCapture {
 public:
  LogCapture() {
    core::log::setSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { core::log::setSink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Lines holding every one of the needles.
  std::vector<std::string> lines(std::initializer_list<std::string_view> needles) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& line : lines_) {
      bool all = true;
      for (auto n : needles) all = all && line.find(n) != std::string::npos;
      if (all) out.push_back(line);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace agent::relay::testing
