#pragma once

// Helpers of the sync server tests: a blocking HTTP/1.1 client on a raw socket (bodies can be
// produced piece by piece, so a 256 MiB upload never sits in the test's memory), a stateful
// stand-in for a container's /workspace backed by a host folder, and an io_context running on
// two threads as the agent's does.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/http_util.hpp"
#include "unit/io_threads.hpp"
#include "workspace/container_files.hpp"
#include "workspace/work_dir.hpp"

namespace agent::workspace::testing {

namespace fs = std::filesystem;

struct Reply {
  int status = 0;                              // 0: no answer (connection failed)
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string error;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Produces the next piece of a body; empty when done.
using BodyPieces = std::function<std::string()>;

struct Request {
  std::string method = "GET";
  std::string target;
  std::string body;
  // When set, the body is sent from these pieces (with `content_length`, or chunked when
  // content_length is unset).
  BodyPieces pieces;
  std::optional<std::uint64_t> content_length;  // overrides the declared length
  bool expect_continue = false;
};

inline int connectLoopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Parses one answer from fd (head, then a Content-Length body or up to the close).
inline Reply readReply(int fd) {
  Reply r;
  std::string in;
  char buf[65536];
  std::size_t head_end = std::string::npos;
  for (;;) {
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) {
        r.error = "connection ended before the answer";
        return r;
      }
      in.append(buf, static_cast<std::size_t>(n));
    }
    // Interim answers (100 Continue) are skipped.
    if (in.starts_with("HTTP/1.1 100")) {
      in.erase(0, head_end + 4);
      continue;
    }
    break;
  }
  std::istringstream head(in.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  if (line.size() < 12) {
    r.error = "bad status line";
    return r;
  }
  r.status = std::stoi(line.substr(9, 3));
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    r.headers[core::http_util::lowerAscii(line.substr(0, colon))] =
        std::string(core::http_util::trim(line.substr(colon + 1)));
  }
  r.body = in.substr(head_end + 4);
  const std::string cl = r.header("content-length");
  if (!cl.empty()) {
    const auto want = static_cast<std::size_t>(std::stoull(cl));
    while (r.body.size() < want) {
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) {
        r.error = "short body";
        break;
      }
      r.body.append(buf, static_cast<std::size_t>(n));
    }
    r.body.resize(std::min(r.body.size(), want));
  } else if (r.status != 204) {
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      r.body.append(buf, static_cast<std::size_t>(n));
    }
  }
  return r;
}

// One request on a fresh connection.
inline Reply send(std::uint16_t port, const Request& req) {
  Reply r;
  int fd = connectLoopback(port);
  if (fd < 0) {
    r.error = "connect failed";
    return r;
  }
  std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n",
                                 req.method, req.target);
  const bool chunked = req.pieces && !req.content_length;
  if (chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else {
    head += fmt::format("Content-Length: {}\r\n", req.content_length.value_or(req.body.size()));
  }
  if (req.expect_continue) head += "Expect: 100-continue\r\n";
  head += "\r\n";
  bool ok = sendAll(fd, head);
  if (ok && req.expect_continue) {
    // Wait briefly for an early final answer before sending the body.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) > 0) {
      std::string peek(32, '\0');
      ssize_t n = ::recv(fd, peek.data(), peek.size(), MSG_PEEK);
      if (n > 0 &&
          !std::string_view(peek.data(), static_cast<std::size_t>(n)).starts_with("HTTP/1.1 100")) {
        r = readReply(fd);
        ::close(fd);
        return r;
      }
    }
  }
  if (ok && req.pieces) {
    for (std::string piece = req.pieces(); ok && !piece.empty(); piece = req.pieces()) {
      ok = chunked ? sendAll(fd, fmt::format("{:x}\r\n", piece.size())) && sendAll(fd, piece) &&
                         sendAll(fd, "\r\n")
                   : sendAll(fd, piece);
    }
    if (ok && chunked) ok = sendAll(fd, "0\r\n\r\n");
  } else if (ok) {
    ok = sendAll(fd, req.body);
  }
  // Even when the server stopped reading the body, its answer may be there.
  r = readReply(fd);
  ::close(fd);
  return r;
}

// Test data: byte i of pattern `seed` is table[(i + seed * 7919) % kPeriod] of one fixed
// pseudo-random table whose period is not a power of two, so shifted or repeated pieces of a
// file never pass for the right ones.
inline constexpr std::size_t kPatternPeriod = (1 << 20) + 7;
inline const std::string& patternTable() {
  static const std::string table = [] {
    std::string t(kPatternPeriod, '\0');
    std::uint32_t x = 2463534242u;
    for (auto& c : t) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x & 0xff);
    }
    return t;
  }();
  return table;
}
inline std::string patternBytes(std::uint64_t from, std::uint64_t n, unsigned seed) {
  const std::string& t = patternTable();
  std::string s;
  s.reserve(static_cast<std::size_t>(n));
  std::size_t at = static_cast<std::size_t>((from + seed * 7919ull) % kPatternPeriod);
  while (s.size() < n) {
    const std::size_t take =
        std::min<std::size_t>(static_cast<std::size_t>(n) - s.size(), t.size() - at);
    s.append(t, at, take);
    at = 0;
  }
  return s;
}
inline BodyPieces patternPieces(std::uint64_t size, unsigned seed,
                                std::uint64_t piece = 1024 * 1024) {
  auto sent = std::make_shared<std::uint64_t>(0);
  return [=]() -> std::string {
    const std::uint64_t n = std::min(piece, size - *sent);
    std::string out = patternBytes(*sent, n, seed);
    *sent += n;
    return out;
  };
}
// Whether the file holds exactly `size` pattern bytes.
inline bool fileHoldsPattern(const fs::path& p, std::uint64_t size, unsigned seed) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::string buf(1 << 20, '\0');
  std::uint64_t at = 0;
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto got = static_cast<std::uint64_t>(in.gcount());
    if (got == 0) break;
    if (std::string_view(buf.data(), static_cast<std::size_t>(got)) !=
        patternBytes(at, got, seed)) {
      return false;
    }
    at += got;
  }
  return at == size;
}

inline std::string readHostFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A container's /workspace played by a host folder: "/workspace/x" is root/x.
class FolderFiles final : public ContainerFiles {
 public:
  explicit FolderFiles(fs::path root) : root_(std::move(root)) {}

  fs::path hostPath(const std::string& container_path) const {
    return root_ / container_path.substr(std::string("/workspace/").size());
  }

  boost::asio::awaitable<core::Result<std::vector<RemoteFileInfo>>> listContainerFiles(
      core::Context) override {
    std::vector<RemoteFileInfo> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      struct stat st {};
      ::stat(it->path().c_str(), &st);
      out.push_back({it->path().lexically_relative(root_).string(), st.st_mtime, st.st_size});
    }
    co_return out;
  }

  boost::asio::awaitable<core::Result<std::uint64_t>> readFileFromContainer(
      core::Context, std::string container_path, int out_fd) override {
    const fs::path p = hostPath(container_path);
    if (!fs::is_regular_file(p)) co_return core::fail(core::Errc::kNotFound, "no such file");
    const std::string data = readHostFile(p);
    auto w = writeAllAt(out_fd, data, 0);
    if (!w) co_return core::fail(w.error());
    co_return static_cast<std::uint64_t>(data.size());
  }

  boost::asio::awaitable<core::Result<void>> copyFileToContainer(core::Context,
                                                                 std::string container_path,
                                                                 int in_fd,
                                                                 std::uint64_t size) override {
    writes_.fetch_add(1);
    if (write_delay_.count() > 0) (void)co_await core::Context().sleep(write_delay_);
    if (fail_writes_.load() > 0) {
      fail_writes_.fetch_sub(1);
      co_return core::fail(core::Errc::kHttpStatus, "injected write failure");
    }
    const fs::path p = hostPath(container_path);
    if (!fs::is_directory(p.parent_path())) {
      co_return core::fail(core::Errc::kNotFound, "Could not find the file in container");
    }
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    std::vector<char> buf(1 << 20);
    std::uint64_t at = 0;
    while (at < size) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - at));
      const ssize_t n = ::pread(in_fd, buf.data(), want, static_cast<off_t>(at));
      if (n <= 0) co_return core::fail(core::Errc::kIo, "short read");
      out.write(buf.data(), n);
      at += static_cast<std::uint64_t>(n);
    }
    co_return core::ok();
  }

  int writes() const { return writes_.load(); }
  void failNextWrites(int n) { fail_writes_.store(n); }
  // Every write takes this long (set before the server starts).
  void delayWrites(std::chrono::milliseconds d) { write_delay_ = d; }

 private:
  fs::path root_;
  std::atomic<int> writes_{0};
  std::atomic<int> fail_writes_{0};
  std::chrono::milliseconds write_delay_{0};
};

// Waits (at most 5 s) for pred to hold.
inline bool eventually(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

inline std::size_t chunkFilesIn(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(kChunkFilePrefix)) ++n;
  }
  return n;
}

}  // namespace agent::workspace::testing

#include <future>

#include <boost/asio/co_spawn.hpp>

namespace agent::workspace::testing {

using agent::testing::IoThreads;

// Runs an awaitable on the io_context's threads and waits for its value.
template <typename T>
T runOn(boost::asio::io_context& io, boost::asio::awaitable<T> aw) {
  std::promise<T> done;
  auto value = done.get_future();
  boost::asio::co_spawn(io, std::move(aw), [&done](std::exception_ptr e, T v) {
    if (e) {
      done.set_exception(e);
    } else {
      done.set_value(std::move(v));
    }
  });
  return value.get();
}

}  // namespace agent::workspace::testing
