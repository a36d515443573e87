#pragma once

// Shared helpers of the engine client tests: an io_context that runs one awaitable at a time
// (so streams and pooled connections stay valid across steps), the engine-availability gate
// and the per-run label of the Docker objects the tests create.

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <exception>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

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
