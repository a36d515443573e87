// termpipe in listen mode: each accepted connection is carried to the target on its own, at the
// same time as the others, and the end of either side's stream reaches the other side.

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "process_support.hpp"

namespace agent::termpipe::test {
namespace {

const std::string kTermpipe = AGENT_TERMPIPE_BINARY;

// A line service: answers every line "L" with "<n>:L" where n numbers the connection. "quit"
// makes it close the connection at once; the end of the client's stream is answered with
// "bye" before it closes.
class LineTarget {
 public:
  LineTarget() {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    stop_read_ = Fd(p[0]);
    stop_write_ = Fd(p[1]);
    accepter_ = std::thread([this] { acceptLoop(); });
  }
  ~LineTarget() {
    stop_write_.reset();  // wakes every thread
    accepter_.join();
    std::lock_guard lock(mu_);
    for (auto& t : sessions_) t.join();
  }
  uint16_t port() const { return localPort(listener_.get()); }
  int accepted() const { return accepted_.load(); }

 private:
  void acceptLoop() {
    for (;;) {
      pollfd p[2] = {{listener_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno == EINTR) continue;
      if (p[1].revents != 0) return;
      Fd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn.valid()) continue;
      int n = ++accepted_;
      std::lock_guard lock(mu_);
      sessions_.emplace_back([this, n, c = std::move(conn)]() mutable { serve(n, std::move(c)); });
    }
  }

  void serve(int n, Fd conn) {
    std::string buf;
    for (;;) {
      pollfd p[2] = {{conn.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno == EINTR) continue;
      if (p[1].revents != 0) return;
      char chunk[4096];
      ssize_t got = ::read(conn.get(), chunk, sizeof chunk);
      if (got <= 0) {
        writeAll(conn.get(), "bye\n");
        return;
      }
      buf.append(chunk, static_cast<std::size_t>(got));
      for (auto nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n')) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        if (line == "quit") return;
        writeAll(conn.get(), std::to_string(n) + ":" + line + "\n");
      }
    }
  }

  Fd listener_ = bindLoopback(0, true);
  Fd stop_read_, stop_write_;
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<std::thread> sessions_;
  std::thread accepter_;
};

bool readLine(int fd, std::string& got, const std::string& want, Clock::time_point deadline) {
  return readUntil(
      fd, got, [&](const std::string& s) { return s.find(want) != std::string::npos; }, deadline);
}

// Starts termpipe in listen mode and waits for its ready line.
std::string startListening(Child& child, Clock::time_point deadline) {
  std::string err;
  readUntil(child.err(), err, hasLine, deadline);
  return err;
}

TEST(TermpipeListen, CarriesConcurrentConnectionsAndPassesTheEndOfEachSide) {
  LineTarget target;
  const uint16_t port = freePort();
  Child child({kTermpipe, "-listen", addr(port), "-target", addr(target.port())});
  auto deadline = Clock::now() + kWait;
  ASSERT_EQ(startListening(child, deadline),
            "termpipe listening on " + addr(port) + " -> " + addr(target.port()) + "\n");

  // Two connections open at once; the second is answered while the first stays open and idle,
  // and then the first is answered too.
  Fd first = connectTo(port);
  Fd second = connectTo(port);
  ASSERT_TRUE(first.valid() && second.valid());
  std::string got1, got2;
  ASSERT_TRUE(writeAll(first.get(), "one\n"));
  ASSERT_TRUE(readLine(first.get(), got1, "one\n", deadline)) << got1;
  ASSERT_TRUE(writeAll(second.get(), "two\n"));
  ASSERT_TRUE(readLine(second.get(), got2, "two\n", deadline)) << got2;
  ASSERT_TRUE(writeAll(first.get(), "three\n"));
  ASSERT_TRUE(readLine(first.get(), got1, "three\n", deadline)) << got1;
  EXPECT_EQ(target.accepted(), 2);
  EXPECT_NE(got1.substr(0, got1.find(':')), got2.substr(0, got2.find(':')))
      << "both clients reached the same target connection";

  // Client ends its stream: the target sees the end, its last words still arrive, then the end.
  ::shutdown(first.get(), SHUT_WR);
  auto last = readToEnd(first.get(), deadline);
  ASSERT_TRUE(last.has_value()) << "the end of the target's stream did not arrive";
  EXPECT_EQ(*last, "bye\n");

  // Target ends its stream while the client still could send: the client sees the end.
  ASSERT_TRUE(writeAll(second.get(), "quit\n"));
  auto rest = readToEnd(second.get(), deadline);
  ASSERT_TRUE(rest.has_value()) << "the target's end did not reach the client";
  EXPECT_EQ(*rest, "");

  // Nothing but the ready line was printed, and the listener still serves.
  Fd third = connectTo(port);
  std::string got3;
  ASSERT_TRUE(writeAll(third.get(), "four\n"));
  EXPECT_TRUE(readLine(third.get(), got3, "four\n", deadline)) << got3;
  child.kill();
  Outcome o = finish(child, deadline);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, "");
}

TEST(TermpipeListen, UnreachableTargetClosesThatConnectionOnly) {
  Fd refusing = bindLoopback(0, false);
  const uint16_t port = freePort();
  Child child({kTermpipe, "--listen", addr(port), "--target", addr(localPort(refusing.get()))});
  auto deadline = Clock::now() + kWait;
  ASSERT_NE(startListening(child, deadline).find("termpipe listening on "), std::string::npos);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    Fd conn = connectTo(port);
    ASSERT_TRUE(conn.valid()) << "the listener stopped accepting";
    auto got = readToEnd(conn.get(), deadline);
    ASSERT_TRUE(got.has_value()) << "the connection was not closed";
    EXPECT_EQ(*got, "");
  }
  child.kill();
  Outcome o = finish(child, deadline);
  EXPECT_EQ(o.err, "") << "nothing is printed for a failed target connection";
  EXPECT_EQ(o.exit_code, std::optional<int>(128 + SIGTERM)) << "it kept running until stopped";
}

}  // namespace
}  // namespace agent::termpipe::test
