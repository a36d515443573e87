#pragma once

// Child processes and loopback sockets for the tests of the static C programs (termpipe and
// the stand-in terminal server). Every wait has a deadline; nothing sleeps.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace agent::termpipe::test {

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kWait{5};

inline bool underCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// Milliseconds left until deadline (0 when passed), for poll().
inline int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits until fd is readable (or has hung up); false at the deadline.
inline bool waitReadable(int fd, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, msLeft(deadline));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Writes all of data, waiting (up to the deadline) while fd is full. Works on blocking and
// non-blocking descriptors.
inline bool writeAll(int fd, std::string_view data,
                     Clock::time_point deadline = Clock::now() + kWait) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return false;
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, msLeft(deadline)) <= 0) return false;
      continue;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads from fd into out until stop(out) holds, the stream ends or the deadline passes.
// Returns true when stop(out) holds.
inline bool readUntil(int fd, std::string& out, const std::function<bool(const std::string&)>& stop,
                      Clock::time_point deadline, bool* eof = nullptr) {
  char buf[65536];
  if (eof != nullptr) *eof = false;
  while (!stop(out)) {
    if (!waitReadable(fd, deadline)) return false;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      if (eof != nullptr) *eof = true;
      return stop(out);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// Reads fd to its end. Returns nullopt when the deadline passes first.
inline std::optional<std::string> readToEnd(int fd, Clock::time_point deadline) {
  std::string out;
  bool eof = false;
  readUntil(
      fd, out, [](const std::string&) { return false; }, deadline, &eof);
  if (!eof) return std::nullopt;
  return out;
}

inline bool hasLine(const std::string& s) { return s.find('\n') != std::string::npos; }

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// ---- sockets ----

inline sockaddr_in loopbackAddr(uint16_t port, const char* ip = "127.0.0.1") {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

inline uint16_t localPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A socket bound to 127.0.0.1:port (0: any free port); listening when listen is set. A bound
// socket that does not listen makes its port refuse connections for as long as it is held.
inline Fd bindLoopback(uint16_t port, bool listen) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = loopbackAddr(port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
  if (listen && ::listen(fd.get(), 64) != 0) return Fd();
  return fd;
}

// A port that is free right now (its socket is closed again).
inline uint16_t freePort() {
  Fd fd = bindLoopback(0, false);
  return localPort(fd.get());
}

inline Fd connectTo(uint16_t port, const char* ip = "127.0.0.1") {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = loopbackAddr(port, ip);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
  return fd;
}

inline Fd acceptOne(int listener, Clock::time_point deadline) {
  if (!waitReadable(listener, deadline)) return Fd();
  return Fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

inline std::string addr(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// ---- child processes ----

enum class Stdin { kPipe, kClosed };

// A child process with its standard streams on pipes. The destructor kills and reaps a child
// that is still running.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv, Stdin in = Stdin::kPipe) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
        ::pipe2(err_pipe, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (in == Stdin::kPipe) {
      posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    } else {
      posix_spawn_file_actions_addclose(&fa, 0);
    }
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    in_ = Fd(in_pipe[1]);
    // Only our end: a test that writes much can then wait with a deadline.
    ::fcntl(in_.get(), F_SETFL, ::fcntl(in_.get(), F_GETFL) | O_NONBLOCK);
    out_ = Fd(out_pipe[0]);
    err_ = Fd(err_pipe[0]);
    if (rc != 0) {
      ADD_FAILURE() << "spawn " << argv[0] << ": " << std::strerror(rc);
      return;
    }
    pid_ = pid;
    pidfd_ = Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  }

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0 && !exit_code_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool started() const { return pid_ > 0; }
  int in() const { return in_.get(); }
  int out() const { return out_.get(); }
  int err() const { return err_.get(); }
  void closeIn() { in_.reset(); }

  // Exit code (128 + signal for a killed child), or nullopt when it still runs at the deadline.
  std::optional<int> wait(Clock::time_point deadline) {
    if (exit_code_) return exit_code_;
    if (pid_ <= 0) return std::nullopt;
    if (pidfd_.valid() && !waitReadable(pidfd_.get(), deadline)) return std::nullopt;
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return exit_code_;
  }

  void kill() {
    if (pid_ > 0 && !exit_code_) ::kill(pid_, SIGTERM);
  }

 private:
  pid_t pid_ = -1;
  Fd pidfd_;
  Fd in_, out_, err_;
  std::optional<int> exit_code_;
};

// What a child wrote and how it ended, once it has ended.
struct Outcome {
  std::optional<int> exit_code;
  std::string out;
  std::string err;
};

// Collects both output streams and the exit code, with one deadline for all three.
inline Outcome finish(Child& child, Clock::time_point deadline) {
  Outcome o;
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    pollfd p[2] = {{out_open ? child.out() : -1, POLLIN, 0},
                   {err_open ? child.err() : -1, POLLIN, 0}};
    int rc = ::poll(p, 2, msLeft(deadline));
    if (rc == 0) break;
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
      if (p[i].revents == 0) continue;
      ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? o.out : o.err).append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        (i == 0 ? out_open : err_open) = false;
      }
    }
  }
  o.exit_code = child.wait(deadline);
  return o;
}

}  // namespace agent::termpipe::test
