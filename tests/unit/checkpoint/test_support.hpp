#pragma once

// Helpers of the checkpoint tests: scratch folders, the signature-checking S3 test server
// (npm @20minutes/s3rver, installed by scripts/test-s3.sh), a scripted raw HTTP server for the
// answers no real server gives (short bodies, redirects), and stand-in dumpers.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/process.hpp"

extern char** environ;

namespace agent::checkpoint::testing {

namespace fs = std::filesystem;

inline bool underCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// Skips the test with the reason, or fails it under CI=true.
#define CHECKPOINT_NEED(cond, reason)                \
  do {                                               \
    if (!(cond)) {                                   \
      if (::agent::checkpoint::testing::underCi()) { \
        FAIL() << (reason);                          \
      } else {                                       \
        GTEST_SKIP() << (reason);                    \
      }                                              \
    }                                                \
  } while (0)

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "orvane-ckpt-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

inline void writeFile(const fs::path& path, const std::string& data, mode_t mode = 0644) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  ::chmod(path.c_str(), mode);
}

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline mode_t fileMode(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Bytes that do not compress to nothing: a repeating pattern with some noise.
inline std::string patternBytes(std::size_t n, unsigned seed = 1) {
  std::string out(n, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = static_cast<char>((i % 64 < 48) ? ('a' + (i % 26)) : (x >> 16));
  }
  return out;
}

// A child process started in the background, stopped with SIGTERM (then SIGKILL).
class Background {
 public:
  Background() = default;
  ~Background() { stop(); }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // Starts argv with extra environment entries ("NAME=value"); output goes to log_path.
  bool start(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
             const fs::path& log_path) {
    std::vector<std::string> env_store;
    for (char** e = environ; e && *e; ++e) env_store.emplace_back(*e);
    for (const auto& e : extra_env) env_store.push_back(e);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argvp;
    for (auto& a : args) argvp.push_back(a.data());
    argvp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const int rc = posix_spawn(&pid_, argvp[0], &actions, nullptr, argvp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// The signature-checking S3 test server on 127.0.0.1 (a port of its own choosing).
class S3Server {
 public:
  static constexpr const char* kAccessKey = "ckpt-test-key";
  static constexpr const char* kSecretKey = "ckpt-test-secret/with+chars";

  // The package folder: ORVANE_TEST_S3_DIR or /var/cache/orvane-test/s3.
  static fs::path packageDir() {
    const char* dir = std::getenv("ORVANE_TEST_S3_DIR");
    return dir && *dir ? fs::path(dir) : fs::path("/var/cache/orvane-test/s3");
  }

  // Empty on success, else why the server cannot run.
  std::string start() {
    auto node = core::lookPath("node");
    if (!node) return "node is missing (Debian package nodejs)";
    const fs::path modules = packageDir() / "node_modules";
    if (!fs::exists(modules / "@20minutes" / "s3rver")) {
      return "the S3 test server is not installed: run scripts/test-s3.sh";
    }
    const fs::path script = fs::path(AGENT_SOURCE_DIR) / "tests/unit/checkpoint/s3_test_server.js";
    const fs::path log = dir_ / "s3.log";
    if (!proc_.start(
            {*node, script.string(), (dir_ / "data").string(), "0", kAccessKey, kSecretKey},
            {"NODE_PATH=" + modules.string()}, log)) {
      return "cannot start node";
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string text = readFile(log);
      const auto at = text.find("s3 listening on 127.0.0.1:");
      if (at != std::string::npos) {
        port_ = std::atoi(text.c_str() + at + std::string("s3 listening on 127.0.0.1:").size());
        if (port_ > 0) return {};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return "the S3 test server did not start: " + readFile(log);
  }

  int port() const { return port_; }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  TempDir dir_;
  Background proc_;
  int port_ = 0;
};

// A raw HTTP server on 127.0.0.1 for answers a real server never gives: the handler gets the
// request head and returns the bytes to send; the connection is closed after them.
class ScriptedServer {
 public:
  using Handler = std::function<std::string(const std::string& head)>;

  explicit ScriptedServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~ScriptedServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<std::string> heads() const {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  void loop() {
    while (!stopping_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mu_);
        heads_.push_back(head);
      }
      const std::string out = handler_(head);
      std::size_t sent = 0;
      while (sent < out.size()) {
        const ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::shutdown(c, SHUT_WR);
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
      ::close(c);
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
};

// Stand-ins for docker, criu and cuda-checkpoint in a folder put first on the tools' search
// path. Each records its arguments (one line per call) in calls.log; a file "<tool>.mode"
// chooses its behaviour. docker passes everything but the checkpoint commands to the real
// CLI. Modes:
//   docker.mode: "ok" (checkpoint create writes DIR/NAME/{pstree,pages-1}.img), "fail";
//                start --checkpoint: "legacy" (accepts --checkpoint-dir) or "modern" (refuses
//                it like this machine's engine and restores only from the engine's folder).
//   criu.mode:   "ok" (dump writes pstree.img and pages-1.img into -D DIR) or "fail".
//   cuda.mode:   "ok", "toggle-fails" (the first argument form fails), "fail".
class StandIns {
 public:
  StandIns() {
    auto real = core::lookPath("docker");
    real_docker_ = real ? *real : "/usr/bin/docker";
    write("docker", dockerScript());
    write("criu", criuScript());
    write("cuda-checkpoint", cudaScript());
    setMode("docker", "ok");
    setMode("docker-start", "modern");
    setMode("criu", "ok");
    setMode("cuda", "ok");
  }

  void setMode(const std::string& tool, const std::string& mode) {
    writeFile(dir_ / (tool + ".mode"), mode + "\n");
  }
  void remove(const std::string& tool) { fs::remove(dir_ / tool); }

  // The stand-ins first, then the process PATH.
  std::string searchPath() const {
    const char* path = std::getenv("PATH");
    return dir_.path().string() + ":" + (path ? path : "/usr/bin:/bin");
  }
  // Recorded calls, one per line ("docker checkpoint create ...").
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::istringstream in(readFile(dir_ / "calls.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  const fs::path& dir() const { return dir_.path(); }

 private:
  void write(const std::string& name, const std::string& body) {
    writeFile(dir_ / name, body, 0755);
  }

  std::string dockerScript() const {
    return R"SH(#!/bin/bash
export PATH="$PATH:/usr/bin:/bin"
here=$(dirname "$0")
REAL=)SH" + real_docker_ +
           R"SH(
mode=$(cat "$here/docker.mode"); start_mode=$(cat "$here/docker-start.mode")
if [ "$1" = checkpoint ] && [ "$2" = create ]; then
  echo "docker $*" >> "$here/calls.log"
  shift 2; dir=""; leave=no
  while [ $# -gt 2 ]; do
    case "$1" in --checkpoint-dir) dir=$2; shift 2;; --leave-running) leave=yes; shift;; *) shift;; esac
  done
  c=$1; name=$2
  echo "paused=$("$REAL" inspect -f '{{.State.Paused}}' "$c")" >> "$here/calls.log"
  [ "$mode" = ok ] || { echo "Error response from daemon: Cannot checkpoint container $c: criu failed" >&2; exit 1; }
  mkdir -p "$dir/$name" && echo tree > "$dir/$name/pstree.img" && echo pages > "$dir/$name/pages-1.img"
  exit 0
fi
if [ "$1" = start ] && [ "$2" = --checkpoint ]; then
  echo "docker $*" >> "$here/calls.log"
  name=$3; shift 3; dir=""
  if [ "$1" = --checkpoint-dir ]; then dir=$2; shift 2; fi
  c=$1
  if [ -n "$dir" ]; then
    if [ "$start_mode" = modern ]; then echo "Error response from daemon: custom checkpointdir is not supported" >&2; exit 1; fi
    [ -f "$dir/$name/pstree.img" ] || { echo "checkpoint $name does not exist in $dir" >&2; exit 1; }
  else
    root=$("$REAL" info --format '{{.DockerRootDir}}'); id=$("$REAL" inspect -f '{{.Id}}' "$c")
    [ -f "$root/containers/$id/checkpoints/$name/pstree.img" ] || { echo "checkpoint $name does not exist for container $c" >&2; exit 1; }
    echo "restored-from=$root/containers/$id/checkpoints/$name" >> "$here/calls.log"
  fi
  exec "$REAL" start "$c" >/dev/null
fi
exec "$REAL" "$@"
)SH";
  }

  static std::string criuScript() {
    return R"SH(#!/bin/bash
export PATH="$PATH:/usr/bin:/bin"
here=$(dirname "$0")
echo "criu $*" >> "$here/calls.log"
[ "$(cat "$here/criu.mode")" = ok ] || { echo "Error (criu/vdso.c:381): vdso: Unexpected rt vDSO area bounds"; exit 1; }
dir=""
while [ $# -gt 0 ]; do [ "$1" = -D ] && dir=$2; shift; done
echo tree > "$dir/pstree.img" && echo pages > "$dir/pages-1.img"
)SH";
  }

  static std::string cudaScript() {
    return R"SH(#!/bin/bash
export PATH="$PATH:/usr/bin:/bin"
here=$(dirname "$0")
echo "cuda-checkpoint $*" >> "$here/calls.log"
mode=$(cat "$here/cuda.mode")
[ "$mode" = fail ] && { echo "no CUDA device"; exit 1; }
[ "$mode" = toggle-fails ] && [ "$1" = --toggle ] && { echo "unknown option --toggle"; exit 2; }
exit 0
)SH";
  }

  TempDir dir_;
  std::string real_docker_;
};

}  // namespace agent::checkpoint::testing
