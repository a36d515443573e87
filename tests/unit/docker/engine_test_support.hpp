#pragma once

// Shared helpers of the engine client tests: an io_context that runs one awaitable at a time
// (so streams and pooled connections stay valid across steps), the engine-availability gate
// and the per-run label of the Docker objects the tests create.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <exception>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/process.hpp"
#include "docker/engine/engine.hpp"

namespace agent::docker::engine::testing {

class Loop {
 public:
  template <typename T>
  T run(boost::asio::awaitable<T> aw) {
    std::optional<T> out;
    std::exception_ptr failure;
    boost::asio::co_spawn(io_, std::move(aw), [&](std::exception_ptr e, T v) {
      if (e) {
        failure = e;
      } else {
        out.emplace(std::move(v));
      }
    });
    io_.restart();
    io_.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
  }

  void run(boost::asio::awaitable<void> aw) {
    std::exception_ptr failure;
    boost::asio::co_spawn(io_, std::move(aw), [&](std::exception_ptr e) { failure = e; });
    io_.restart();
    io_.run();
    if (failure) std::rethrow_exception(failure);
  }

  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
};

inline bool underCi() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

// "<pid>-<random hex>": the value of the per-run label; the pid tells leftovers of finished
// runs (dead pid) from objects of a run that is still going.
inline std::string newRunId() {
  std::random_device rd;
  return fmt::format("{}-{:08x}", ::getpid(), rd());
}

inline bool runIdIsStale(const std::string& run_id) {
  auto dash = run_id.find('-');
  if (dash == std::string::npos || dash == 0) return true;
  pid_t pid = static_cast<pid_t>(std::strtol(run_id.substr(0, dash).c_str(), nullptr, 10));
  if (pid <= 0) return true;
  if (pid == ::getpid()) return false;
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// A loopback port that was free a moment ago (for servers started by tests).
inline std::uint16_t freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Whether something accepts connections on 127.0.0.1:port.
inline bool portAccepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

// Runs a command-line tool (docker, docker-registry) with combined output and a 2 min limit.
inline core::ProcessResult cli(const std::vector<std::string>& argv) {
  core::ProcessOptions opts;
  opts.timeout = std::chrono::seconds(120);
  opts.merge_stderr = true;
  auto r = core::runProcess(core::Context::background(), argv, opts);
  if (!r) return core::ProcessResult{-1, false, r.error().message(), ""};
  return *r;
}

}  // namespace agent::docker::engine::testing

// Ends the test when no engine answers: a failure under CI=true, a skip elsewhere.
#define AGENT_REQUIRE_ENGINE(available, why)                             \
  do {                                                                   \
    if (!(available)) {                                                  \
      if (::agent::docker::engine::testing::underCi()) {                 \
        FAIL() << "Docker engine required under CI: " << (why)           \
               << " (start it with scripts/test-services.sh start)";     \
      }                                                                  \
      GTEST_SKIP() << "no Docker engine: " << (why)                      \
                   << " (start it with scripts/test-services.sh start)"; \
    }                                                                    \
  } while (0)
