/*
 * Runs the serving hub on a real loopback port and talks to it with a blocking client. The fixture
 * starts an accept loop; a connection it serves reads one request head, records it and passes it
 * to the handler the test supplied, while the test thread reads the reply as a byte stream.
 * Recorded heads and stop reports are shared between threads under one mutex, and the count of
 * open connections is read on the hub's strand. A client can see its stream end before the
 * server's task is done, so tests use waitFor before such server-side checks.
 */
#include "core/file_serve.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "unit/io_threads.hpp"

namespace agent::core {
namespace {

using agent::testing::IoThreads;
using agent::testing::waitFor;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A blocking client whose reads give up after 5 s instead of hanging the test.
class RawClient {
 public:
  // The connect() call throws when nothing listens on the port, which the test of close() relies
  // on.
  explicit RawClient(unsigned short port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    timeval tv{5, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void send(const std::string& data) { asio::write(socket_, asio::buffer(data)); }
  // Everything until the server ends the stream; nullopt when the read timed out instead.
  std::optional<std::string> readAll() {
    std::string out;
    boost::system::error_code ec;
    // With no completion condition the read goes on until the stream ends or fails, so even a
    // normal end arrives as an error code, eof.
    asio::read(socket_, asio::dynamic_buffer(out), ec);
    // A reset counts as an end too: the kernel sends one when a socket is closed with unread
    // input, as can happen when the server gives up on a request. Bytes received before it are
    // kept in out.
    if (ec == asio::error::eof || ec == asio::error::connection_reset) return out;
    return std::nullopt;
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
};

// What a test's handler does once the head is read.
using Handler = std::function<asio::awaitable<void>(ServedConnection&, const RequestHead&)>;

// A hub on 127.0.0.1 whose connections record their heads and then run the test's handler.
class FileServeTest : public ::testing::Test {
 protected:
  // The default max_conns of 0 refuses nobody; a test that wants a cap passes its own.
  void start(Handler handler, std::chrono::nanoseconds idle = 5s, std::size_t max_conns = 0) {
    hub_ = std::make_shared<ServeHub>(asio::make_strand(io_.executor()));
    // Port 0 lets the kernel choose a free port, so the real number can be read only after bind().
    // The socket listens before the accept loop is spawned, so a client may connect as soon as
    // start() returns.
    const tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
    hub_->acceptor().open(loopback.protocol());
    hub_->acceptor().bind(loopback);
    hub_->acceptor().listen();
    port_ = hub_->acceptor().local_endpoint().port();
    // This lambda is not a coroutine itself: it passes its captures by value to serveOne(), whose
    // frame then owns the copies, so nothing depends on the lambda staying alive.
    auto serve = [this, handler, idle](std::shared_ptr<ServeHub::Socket> sock) {
      return serveOne(hub_, std::move(sock), idle, handler, this);
    };
    tasks_.spawnOn(hub_->strand(), "accept",
                   acceptConnections(hub_, &tasks_, "serve", max_conns, serve,
                                     [this](const std::string& error) {
                                       std::lock_guard lock(mu_);
                                       stop_errors_.push_back(error);
                                     }));
  }

  void TearDown() override {
    // The tasks hold a raw pointer to this fixture, so they must end before its members go. The
    // hub is null if start() was not called, and may already be closed by the test.
    if (hub_) hub_->close();
    EXPECT_TRUE(tasks_.waitIdleBlocking(5s)) << "a connection task outlived close()";
  }

  static asio::awaitable<void> serveOne(std::shared_ptr<ServeHub> hub,
                                        std::shared_ptr<ServeHub::Socket> sock,
                                        std::chrono::nanoseconds idle, Handler handler,
                                        FileServeTest* test) {
    ServedConnection conn(hub, sock, idle);
    const RequestHead head = co_await conn.readHead();
    {
      // The inner scope releases the lock before the co_await below; a coroutine may resume on
      // another thread, and a std::mutex must be unlocked by the thread that locked it.
      std::lock_guard lock(test->mu_);
      test->heads_.push_back(head);
    }
    // The handler gets references into this frame, which stay valid because it is awaited here.
    co_await handler(conn, head);
  }

  // The hub's open connections, read on its strand.
  std::size_t openConnections() {
    // The lambda refers to this local promise, which get() keeps alive by blocking until the value
    // is set. Calling this from the strand would deadlock.
    std::promise<std::size_t> p;
    asio::post(hub_->strand(), [&] { p.set_value(hub_->openConnections()); });
    return p.get_future().get();
  }

  // Returns a copy, so callers can look through it without holding the lock.
  std::vector<RequestHead> heads() {
    std::lock_guard lock(mu_);
    return heads_;
  }

  // Declared first and so destroyed last, since tasks_ and hub_ run on its executor.
  IoThreads io_;
  TaskGroup tasks_{io_.executor(), "file-serve-test"};
  std::shared_ptr<ServeHub> hub_;
  unsigned short port_ = 0;
  std::mutex mu_;
  std::vector<RequestHead> heads_;
  std::vector<std::string> stop_errors_;
};

// Echoes a good head, answers a head with a body like the file servers do, drops the rest.
asio::awaitable<void> echoHead(ServedConnection& conn, const RequestHead& head) {
  // kBroken matches neither branch: the coroutine returns without sending, and the client reads an
  // empty stream.
  if (head.status == RequestHead::Status::kBodySent) {
    co_await conn.sendText(400, "Bad Request", "bad request\n");
  } else if (head.status == RequestHead::Status::kOk) {
    const std::string echo = head.method + " " + head.target;
    co_await conn.sendText(200, "OK", echo);
    conn.finish();
  }
}

TEST_F(FileServeTest, RequestHeads) {
  start(echoHead);
  struct Case {
    std::string name;
    std::string request;
    RequestHead::Status status;
    std::string reply;  // the whole stream the client gets
  };
  const std::string text_head =
      "Content-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";
  // The target is echoed as sent, with %20 and the query untouched; "GET /a/b%20c?x=1&y" is 18
  // bytes, hence the Content-Length. The oversized header has 17408 bytes of value against a limit
  // of 16384.
  const std::vector<Case> cases = {
      {"get with query", "GET /a/b%20c?x=1&y HTTP/1.1\r\nHost: h\r\n\r\n", RequestHead::Status::kOk,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 18\r\n"
       "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\nGET /a/b%20c?x=1&y"},
      {"other method kept as sent", "DELETE /x HTTP/1.1\r\nHost: h\r\n\r\n",
       RequestHead::Status::kOk,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 9\r\n"
       "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\nDELETE /x"},
      {"body sent", "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc",
       RequestHead::Status::kBodySent,
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Length: 12\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n"
       "bad request\n"},
      {"header over 16 KiB", "GET / HTTP/1.1\r\nX-Big: " + std::string(17 * 1024, 'a') + "\r\n\r\n",
       RequestHead::Status::kBroken, ""},
      {"not http", "hello there\r\n\r\n", RequestHead::Status::kBroken, ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    RawClient client(port_);
    client.send(c.request);
    // A nullopt equals no string, so an expected "" means that the stream really ended.
    EXPECT_EQ(client.readAll(), c.reply);
    // Has to be an assertion, as the next line indexes the list at i.
    ASSERT_TRUE(waitFor([&] { return heads().size() == i + 1; }));
    EXPECT_EQ(heads()[i].status, c.status);
  }
  const auto got = heads();
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].target, "/a/b%20c?x=1&y");
  EXPECT_TRUE(waitFor([&] { return openConnections() == 0; }));
}

// The idle guard closes a connection whose head does not arrive, whole or in part.
TEST_F(FileServeTest, StalledHeadIsClosed) {
  start(echoHead, 100ms);
  // The first client sends nothing and the second stops inside a header line, so the blank line
  // that ends a head is missing in both.
  for (const std::string sent : {"", "GET / HTTP/1.1\r\nHost:"}) {
    SCOPED_TRACE("sent: " + sent);
    RawClient client(port_);
    if (!sent.empty()) client.send(sent);
    EXPECT_EQ(client.readAll(), "") << "the server left the connection open";
  }
  // A stalled connection still yields a head and reaches the handler, so both are recorded.
  ASSERT_TRUE(waitFor([&] { return heads().size() == 2; }));
  for (const auto& h : heads()) EXPECT_EQ(h.status, RequestHead::Status::kBroken);
  EXPECT_TRUE(waitFor([&] { return openConnections() == 0; }));
}

// Puts the bare error number in the text, which tells it apart from the default strerror()
// wording.
std::string failedRead(int err) { return "read failed: " + std::to_string(err); }

TEST_F(FileServeTest, SendFile) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  const auto dir =
      std::filesystem::path(::testing::TempDir()) / ("file_serve_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "data.bin";
  // The size is odd, so any even chunk size leaves a partial last chunk.
  std::string content(2 * 1024 * 1024 + 17, '\0');
  // The pattern repeats every 251 bytes, a prime, so chunks of a power-of-two size do not line up
  // with it and a repeated or swapped chunk shows.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 % 251);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before a handler opens it.
  std::ofstream(path, std::ios::binary) << content;

  struct Case {
    std::string name;
    bool open_file;        // else a closed descriptor
    std::uint64_t size;    // announced
    bool custom_text;      // errno_text given
    std::string failure;   // what sendFile returns
    std::size_t body_got;  // bytes after the head
  };
  const std::vector<Case> cases = {
      {"whole file over chunk edges", true, content.size(), false, "", content.size()},
      {"empty", true, 0, false, "", 0},
      {"file shorter than announced", true, content.size() + 5, false, "file ended early",
       content.size()},
      {"read fails, default text", false, 10, false, std::strerror(EBADF), 0},
      {"read fails, caller's text", false, 10, true, failedRead(EBADF), 0},
  };
  std::mutex mu;
  std::optional<std::string> failure;
  std::atomic<std::size_t> current = 0;
  // Here the lambda is a coroutine, so its captures live in the closure object and not in the
  // coroutine frame. The Handler copy held by serveOne() keeps that object alive until the await
  // is over.
  start([&](ServedConnection& conn, const RequestHead&) -> asio::awaitable<void> {
    const Case c = cases[current.load()];
    // Descriptor -1 makes the read fail with EBADF.
    const int fd = c.open_file ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    std::string why = co_await conn.sendFile(fd, c.size, "application/x-test",
                                             c.custom_text ? &failedRead : nullptr);
    // The handler opened the descriptor and closes it itself once sendFile() has returned.
    if (fd >= 0) ::close(fd);
    if (why.empty()) conn.finish();
    std::lock_guard lock(mu);
    failure = std::move(why);
  });

  // The handler looks up its case through current when the request arrives, so the index may
  // advance only after the wait for its result below.
  for (current = 0; current < cases.size(); ++current) {
    const Case& c = cases[current.load()];
    SCOPED_TRACE(c.name);
    {
      // Cleared before the client connects; otherwise the wait below would accept the result of
      // the previous case.
      std::lock_guard lock(mu);
      failure.reset();
    }
    RawClient client(port_);
    client.send("GET /f HTTP/1.1\r\n\r\n");
    const auto got = client.readAll();
    ASSERT_TRUE(got.has_value());
    // The same 200 head is expected in the failing cases, with the announced size: it is out
    // before the file turns out to be unreadable or short. The short file announces 2097174 bytes
    // and delivers 2097169.
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/x-test\r\nContent-Length: " +
        std::to_string(c.size) + "\r\nConnection: close\r\n\r\n";
    // Stops the test here if the reply is too short, because compare() below throws when its start
    // lies past the end.
    ASSERT_GE(got->size(), head.size());
    EXPECT_EQ(got->substr(0, head.size()), head);
    EXPECT_EQ(got->size() - head.size(), c.body_got);
    // Comparing to 0 inside EXPECT_TRUE keeps a mismatch from printing two megabytes of data.
    EXPECT_TRUE(got->compare(head.size(), std::string::npos, content, 0, c.body_got) == 0)
        << "body bytes differ from the file";
    ASSERT_TRUE(waitFor([&] {
      std::lock_guard lock(mu);
      return failure.has_value();
    }));
    std::lock_guard lock(mu);
    EXPECT_EQ(*failure, c.failure);
  }
  std::filesystem::remove_all(dir);
}

// Past the cap a connection is closed unanswered; close() runs its first step once, closes
// the listener and every open connection, and ends the accept loop without a stop report.
TEST_F(FileServeTest, ConnectionCapAndClose) {
  start(echoHead, 5s, 1);
  RawClient held(port_);
  // connect() succeeds once the kernel has queued the connection, so this waits until the hub has
  // counted it and the one slot is taken.
  ASSERT_TRUE(waitFor([&] { return openConnections() == 1; }));
  RawClient refused(port_);
  EXPECT_EQ(refused.readAll(), "");
  EXPECT_EQ(openConnections(), 1u);

  int first_runs = 0;
  EXPECT_TRUE(hub_->close([&] { ++first_runs; }));
  // The call that closes the hub returns true and later ones return false; TearDown() makes a
  // third call, which must do no harm.
  EXPECT_FALSE(hub_->close([&] { ++first_runs; }));
  EXPECT_EQ(first_runs, 1);
  EXPECT_TRUE(hub_->closing());
  EXPECT_EQ(held.readAll(), "");
  EXPECT_TRUE(tasks_.waitIdleBlocking(5s));
  EXPECT_THROW(RawClient late(port_), boost::system::system_error);
  std::lock_guard lock(mu_);
  EXPECT_TRUE(stop_errors_.empty());
}

// A listener that fails while the hub is not closing is reported once.
TEST_F(FileServeTest, AcceptFailureIsReported) {
  start(echoHead);
  // Closing the acceptor directly, not through the hub's close(), makes the accept fail while the
  // hub is not closing. It is done on the strand that the accept loop runs on, and the captured
  // pointer keeps the hub alive until then.
  asio::post(hub_->strand(), [hub = hub_] {
    boost::system::error_code ec;
    hub->acceptor().close(ec);
  });
  // The tasks going idle shows that the loop ends after the failure instead of trying again.
  ASSERT_TRUE(tasks_.waitIdleBlocking(5s));
  std::lock_guard lock(mu_);
  ASSERT_EQ(stop_errors_.size(), 1u);
  EXPECT_FALSE(stop_errors_[0].empty());
}

}  // namespace
}  // namespace agent::core
