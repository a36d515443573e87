#pragma once

// Shared helpers of the engine client tests: an io_context that runs one awaitable at a time
// (so streams and pooled connections stay valid across steps), the engine-availability gate
// and the per-run label of the Docker objects the tests create.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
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

// Whether a Docker registry (API v2) answers GET /v2/ on 127.0.0.1:port. Checking the answer,
// not just the connect, rules out a loopback self-connect or another program on the port.
inline bool registryAnswers(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    const std::string req = "GET /v2/ HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[1024];
      ssize_t n = 0;
      while ((n = ::recv(fd, buf, sizeof(buf), 0)) > 0)
        answer.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return answer.starts_with("HTTP/1.") &&
         answer.find("Docker-Distribution-Api-Version") != std::string::npos;
}

// A docker-registry process serving <dir>/data on a loopback port of its own.
struct LocalRegistryProcess {
  pid_t pid = -1;
  std::uint16_t port = 0;
  std::string host() const { return fmt::format("127.0.0.1:{}", port); }
  // SIGTERM and reap; harmless when not running.
  void stop() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
      pid = -1;
    }
  }
};

// Starts `binary serve` with a config in dir and waits until it answers as a registry. A port
// taken meanwhile by another program makes the registry exit; another port is tried then.
// Returns an empty text on success, else what went wrong.
inline std::string startLocalRegistry(const char* binary, const std::filesystem::path& dir,
                                      LocalRegistryProcess& reg) {
  using namespace std::chrono_literals;
  std::filesystem::create_directories(dir);
  for (int attempt = 0; attempt < 5; ++attempt) {
    reg.port = freeLoopbackPort();
    std::filesystem::path config = dir / "config.yml";
    std::ofstream(config) << "version: 0.1\n"
                          << "log: {level: warn}\n"
                          << "storage: {filesystem: {rootdirectory: " << (dir / "data").string()
                          << "}, delete: {enabled: true}}\n"
                          << "http: {addr: 127.0.0.1:" << reg.port << "}\n";
    std::string log_path = (dir / "log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::string config_path = config.string();
    std::vector<char*> argv = {const_cast<char*>(binary), const_cast<char*>("serve"),
                               config_path.data(), nullptr};
    int rc = posix_spawn(&reg.pid, binary, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      reg.pid = -1;
      return fmt::format("cannot start {}", binary);
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    bool exited = false;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(reg.pid, &status, WNOHANG) == reg.pid) {
        exited = true;
        reg.pid = -1;
        break;
      }
      if (registryAnswers(reg.port)) return {};
      std::this_thread::sleep_for(20ms);
    }
    if (!exited) {
      reg.stop();
      return fmt::format("{} did not answer on port {} within 10 s", binary, reg.port);
    }
  }
  return fmt::format("{} kept exiting at start (see {})", binary, (dir / "log").string());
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
