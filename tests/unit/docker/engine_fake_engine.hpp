/*
 * Accepts connections on one thread and starts a serving thread for each, which reads a request,
 * records it, asks the test's handler for a Reply and plays that back. Handlers run on those
 * threads without the lock, so several may run at once, and what they refer to must outlive the
 * engine. mu_ guards the recorded requests and the open descriptors, while the counters are
 * atomic. Shutting down follows a fixed order: stop accepting, wake the connection threads, join
 * them, then remove the directory.
 */
#pragma once

// A scripted HTTP/1.1 server on a unix socket in a temporary directory, standing in for the
// engine where the real one cannot show a fault: answers split at awkward places, connections
// dropped between requests, answers that never come. One thread per connection, plain POSIX.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace agent::docker::engine::testing {

class FakeEngine {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::string head;  // the whole request head
    std::string body;
    int connection = 0;  // 1-based connection number
    int sequence = 0;    // 1-based request number on that connection
  };
  struct Reply {
    std::vector<std::string> writes;  // written one after the other (separate packets)
    bool close_after = false;         // close the connection after the writes
    bool hang = false;                // never answer (the connection stays open)
    // Runs after the writes with the connection's descriptor (hijacked streams).
    std::function<void(int fd)> then;
  };
  using Handler = std::function<Reply(const Request&)>;

  explicit FakeEngine(Handler handler) : handler_(std::move(handler)) {
    char tmpl[] = "/tmp/fake-engine-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/engine.sock";
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // snprintf bounds the copy to sun_path and ends it with a NUL.
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path_.c_str());
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(listen_fd_, 16);
    // The socket is already listening, so a client may connect before this thread reaches accept;
    // the backlog holds it.
    accept_thread_ = std::thread([this] { acceptLoop(); });
  }

  ~FakeEngine() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    // Joined first: after this no connection thread can be added, so conn_threads_ can be walked
    // below without the lock.
    accept_thread_.join();
    {
      // Released before the joins, because a thread on its way out takes mu_ in finish and would
      // otherwise never end.
      std::lock_guard lock(mu_);
      for (int fd : conn_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : conn_threads_) t.join();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string host() const { return "unix://" + path_; }
  std::string socketPath() const { return path_; }
  int connections() const { return connections_.load(); }
  std::vector<Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Number of connections whose peer (the client) has closed them.
  int closedByClient() const { return closed_by_client_.load(); }

  // extra_headers must hold whole lines, each with its own CRLF, since Content-Length follows
  // directly.
  static std::string answer(int status, const std::string& reason, const std::string& body,
                            const std::string& extra_headers = "") {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + extra_headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  // The size is in hex: 13 bytes give "d", CRLF, the data, CRLF.
  static std::string chunk(const std::string& data) {
    char size[32];
    std::snprintf(size, sizeof(size), "%zx\r\n", data.size());
    return size + data + "\r\n";
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      int number = ++connections_;
      std::lock_guard lock(mu_);
      conn_fds_.push_back(fd);
      conn_threads_.emplace_back([this, fd, number] { serve(fd, number); });
    }
  }

  static bool readMore(int fd, std::string& buf) {
    char tmp[65536];
    ssize_t n = ::recv(fd, tmp, sizeof(tmp), 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  void serve(int fd, int number) {
    std::string buf;
    int sequence = 0;
    for (;;) {
      std::size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!readMore(fd, buf)) {
          // Counted whenever recv ends before a full head; this includes the shutdown done by the
          // destructor.
          ++closed_by_client_;
          return finish(fd);
        }
      }
      Request req;
      req.head = buf.substr(0, end + 4);
      buf.erase(0, end + 4);
      auto sp1 = req.head.find(' ');
      auto sp2 = req.head.find(' ', sp1 + 1);
      req.method = req.head.substr(0, sp1);
      // For "GET /_ping HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters
      // from 4.
      req.target = req.head.substr(sp1 + 1, sp2 - sp1 - 1);
      req.connection = number;
      req.sequence = ++sequence;
      if (auto cl = req.head.find("Content-Length: "); cl != std::string::npos) {
        std::size_t len = std::strtoul(req.head.c_str() + cl + 16, nullptr, 10);
        while (buf.size() < len) {
          if (!readMore(fd, buf)) return finish(fd);
        }
        req.body = buf.substr(0, len);
        buf.erase(0, len);
      } else if (req.head.find("Transfer-Encoding: chunked") != std::string::npos) {
        for (;;) {
          std::size_t eol;
          while ((eol = buf.find("\r\n")) == std::string::npos) {
            if (!readMore(fd, buf)) return finish(fd);
          }
          std::size_t len = std::strtoul(buf.c_str(), nullptr, 16);
          // A chunk needs its size line, the data and two CRLFs: for 13 bytes eol is 1, which
          // makes 18.
          while (buf.size() < eol + 2 + len + 2) {
            if (!readMore(fd, buf)) return finish(fd);
          }
          req.body += buf.substr(eol + 2, len);
          buf.erase(0, eol + 2 + len + 2);
          if (len == 0) break;
        }
      }
      {
        std::lock_guard lock(mu_);
        // Recorded before the answer goes out, so a client that has its answer finds the request
        // in requests().
        requests_.push_back(req);
      }
      Reply reply = handler_(req);
      if (reply.hang) {
        // Wait for the client to give up (or the server to stop).
        while (readMore(fd, buf)) {
        }
        ++closed_by_client_;
        return finish(fd);
      }
      for (const auto& w : reply.writes) {
        if (::send(fd, w.data(), w.size(), MSG_NOSIGNAL) < 0) return finish(fd);
        std::this_thread::yield();
      }
      if (reply.then) reply.then(fd);
      // A then callback has used the stream for its own bytes, so no further request can be read
      // from it.
      if (reply.close_after || reply.then) return finish(fd);
    }
  }

  void finish(int fd) {
    std::lock_guard lock(mu_);
    for (auto& f : conn_fds_) {
      if (f == fd) {
        ::close(fd);
        // Marks the slot so that the destructor does not shut down a descriptor number that has
        // been reused since.
        f = -1;
      }
    }
  }

  Handler handler_;
  std::string dir_;
  std::string path_;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> closed_by_client_{0};
  std::thread accept_thread_;
  mutable std::mutex mu_;
  std::vector<int> conn_fds_;
  std::vector<std::thread> conn_threads_;
  std::vector<Request> requests_;
};

}  // namespace agent::docker::engine::testing
