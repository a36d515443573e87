/*
 * Runs a real HTTP server on a loopback port and checks routing, connection reuse, body limits,
 * timeouts, shutdown and listen errors from the client side. A test calls start(), which builds
 * the server, registers the routes and then listens; url() depends on that because it asks the
 * server for its port. Ordinary requests go through fetch(), while tests that need exact bytes or
 * must see the connection end use RawClient. Most handlers echo the parsed request in the response
 * body, so parsing and routing are checked through the reply alone.
 */
#include "core/http_server.hpp"

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "core/async.hpp"
#include "core/http_client.hpp"
#include "unit/io_threads.hpp"

namespace agent::core {
namespace {

using agent::testing::IoThreads;
using agent::testing::waitFor;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A blocking client socket whose reads give up after 5 s instead of hanging the test.
class RawClient {
 public:
  // Uses the throwing connect overload, so a refused connection ends the test here with an
  // exception.
  explicit RawClient(unsigned short port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    timeval tv{5, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void send(const std::string& data) { asio::write(socket_, asio::buffer(data)); }
  // Reads one response; the error is set when the connection ended instead.
  http::response<http::string_body> read(boost::system::error_code& ec) {
    // Reading may pull in bytes beyond this response. They stay in buffer_ for the next call,
    // which is what makes pipelined responses readable one by one.
    http::response<http::string_body> res;
    http::read(socket_, buffer_, res, ec);
    return res;
  }
  // True when the server closed the connection (EOF or reset) rather than the read timing out.
  bool closedByPeer() {
    // Reads the socket directly and does not look at buffer_, so call it only once every expected
    // response has been read. A byte arriving here leaves ec clear and gives false, so true also
    // means the server sent nothing more before closing.
    char c;
    boost::system::error_code ec;
    socket_.read_some(asio::buffer(&c, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
  tcp::socket& socket() { return socket_; }

 private:
  // Must stay declared before socket_, which is constructed from it.
  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

// Lets a missing header fail an expectation as an empty string instead of needing a separate
// presence check.
std::string orEmpty(const std::optional<std::string>& v) { return v.value_or(""); }

asio::awaitable<ServerResponse> describe(ServerRequest req, std::string tag) {
  ServerResponse resp = ServerResponse::text(
      200, tag + " " + req.method + " path=" + req.path + " query=" + req.query +
               " q=" + req.queryParam("q").value_or("<none>") +
               " flag=" + req.queryParam("flag").value_or("<none>") + " body=" + req.body);
  resp.headers.emplace_back("X-Remote", req.remote_address);
  co_return resp;
}

// The unreachable co_return makes this a coroutine, so the exception is raised when the body runs
// and not by the plain call that creates the awaitable.
asio::awaitable<ServerResponse> throwing(ServerRequest) {
  throw std::runtime_error("handler broke");
  co_return ServerResponse{};
}

asio::awaitable<ServerResponse> jsonAnswer() {
  co_return ServerResponse::json(201, "{\"ok\":true}");
}

// Shared between the test and the handler through a shared_ptr, so it outlives whichever finishes
// first; the counters are atomic because the test polls them while the handler may be running.
struct Progress {
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
};

// Waits `delay` before answering and records its progress.
asio::awaitable<ServerResponse> slow(std::chrono::milliseconds delay,
                                     std::shared_ptr<Progress> progress) {
  // Counted before the first suspension that waits, so a test that sees it knows the handler is in
  // flight.
  ++progress->started;
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  // as_tuple returns the timer error as a value instead of throwing it, and the value is dropped.
  // An aborted wait therefore still reaches the line below, so finished means the handler ended,
  // not that the whole delay passed.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  ++progress->finished;
  co_return ServerResponse::text(200, "late");
}

// Blocks until the response or error is in. The environment proxy is off so loopback requests go
// straight to the server, and redirects are not followed so the status seen is the server's own.
Result<HttpResponse> fetch(HttpRequest req) {
  HttpClientOptions opts;
  opts.use_env_proxy = false;
  opts.redirects = RedirectPolicy::kNone;
  opts.timeout = 5s;
  HttpClient client(opts);
  return runBlocking(client.request(Context(), std::move(req)));
}

HttpRequest request(std::string method, std::string url, std::string body = {}) {
  HttpRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.body = std::move(body);
  return req;
}

class HttpServerTest : public ::testing::Test {
 protected:
  // The ASSERT macros return from this helper only, so after a failure here the calling test still
  // carries on.
  void start(HttpServerOptions opts = {}) {
    server_ = std::make_unique<HttpServer>(io_.executor(), opts);
    server_->route("GET", "/items", [](ServerRequest r) { return describe(std::move(r), "get"); });
    server_->route("POST", "/items",
                   [](ServerRequest r) { return describe(std::move(r), "post"); });
    server_->route("*", "/any", [](ServerRequest r) { return describe(std::move(r), "any"); });
    // Registered in decoded form: a request for /a%20b/c has to match it.
    server_->route("GET", "/a b/c",
                   [](ServerRequest r) { return describe(std::move(r), "space"); });
    server_->route("GET", "/boom", [](ServerRequest r) { return throwing(std::move(r)); });
    server_->route("GET", "/json", [](ServerRequest) { return jsonAnswer(); });
    // Port 0 lets the system pick a free port, so tests do not collide over a fixed one.
    auto port = server_->listen("127.0.0.1", 0);
    ASSERT_TRUE(port) << port.error().message();
    ASSERT_EQ(*port, server_->port());
    ASSERT_NE(*port, 0);
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + std::string(path);
  }

  // Declared before server_ so that it is destroyed after it; the server holds an executor taken
  // from here.
  IoThreads io_;
  std::unique_ptr<HttpServer> server_;
};

TEST_F(HttpServerTest, RoutingTable) {
  start();
  struct Case {
    const char* method;
    const char* path;
    int status;
    std::string body_prefix;
  };
  std::vector<Case> cases = {
      {"GET", "/items?q=a+b%21&flag", 200, "get GET path=/items query=q=a+b%21&flag q=a b! flag="},
      {"POST", "/items", 200, "post POST path=/items query= q=<none>"},
      {"DELETE", "/items", 405, "method not allowed"},
      {"PATCH", "/any", 200, "any PATCH path=/any"},
      {"GET", "/a%20b/c", 200, "space GET path=/a b/c"},
      {"GET", "/nothing", 404, "404 page not found"},
      {"GET", "/items/", 404, "404"},
      {"GET", "/boom", 500, "internal server error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto res = fetch(request(c.method, url(c.path)));
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body.substr(0, c.body_prefix.size()), c.body_prefix) << res->body;
  }
  // The 405 reply must name both methods registered for the path in its Allow header.
  auto res = fetch(request("DELETE", url("/items")));
  ASSERT_TRUE(res);
  auto allow = orEmpty(res->header("Allow"));
  EXPECT_NE(allow.find("GET"), std::string::npos);
  EXPECT_NE(allow.find("POST"), std::string::npos);

  res = fetch(request("GET", url("/json")));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->header("Content-Type"), "application/json");
  EXPECT_EQ(res->body, "{\"ok\":true}");

  res = fetch(request("GET", url("/items")));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->header("Content-Type"), "text/plain; charset=utf-8");
  // rfind with position 0 is a prefix test; the client's port after the colon differs from run to
  // run.
  EXPECT_EQ(orEmpty(res->header("X-Remote")).rfind("127.0.0.1:", 0), 0u);

  // A fallback takes every unknown path; known paths keep their 405.
  server_->fallback([](ServerRequest r) { return describe(std::move(r), "fallback"); });
  res = fetch(request("GET", url("/nothing?x=1")));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The expected prefix is exactly 33 characters long and stops just before the query text x=1.
  EXPECT_EQ(res->body.substr(0, 33), "fallback GET path=/nothing query=");
  res = fetch(request("DELETE", url("/items")));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 405);
}

TEST_F(HttpServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  start();
  RawClient client(server_->port());
  boost::system::error_code ec;
  client.send("GET /items?q=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  auto first = client.read(ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(first.result_int(), 200);
  EXPECT_TRUE(first.keep_alive());
  // Two more, pipelined.
  client.send(
      "POST /items HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
      "GET /any HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // Both requests went out in one write, so the replies must come back in request order.
  // Content-Length: 5 ends the first body after "hello", and the GET starts at the very next byte.
  auto second = client.read(ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(second.body().substr(0, 4), "post");
  EXPECT_NE(second.body().find("body=hello"), std::string::npos);
  auto third = client.read(ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(third.body().substr(0, 3), "any");
  EXPECT_FALSE(third.keep_alive());
  EXPECT_TRUE(client.closedByPeer());
}

TEST_F(HttpServerTest, OversizedBodiesGet413) {
  HttpServerOptions opts;
  // The limit is inclusive: 1000 bytes are accepted and 1001 are refused.
  opts.max_body_bytes = 1000;
  start(opts);
  auto res = fetch(request("POST", url("/items"), std::string(1000, 'x')));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  res = fetch(request("POST", url("/items"), std::string(1001, 'x')));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 413);

  // A chunked body is caught while it streams.
  RawClient client(server_->port());
  // 600 is 258 in hexadecimal, the chunk size sent below. Each chunk fits under the limit of 1000
  // but together they make 1200, so the server has to add up sizes across chunks, with no
  // Content-Length to judge by beforehand.
  std::string chunk(600, 'y');
  client.send("POST /items HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
              std::string("258\r\n") + chunk + "\r\n258\r\n" + chunk + "\r\n0\r\n\r\n");
  boost::system::error_code ec;
  auto refused = client.read(ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(refused.result_int(), 413);
  EXPECT_FALSE(refused.keep_alive());
}

TEST_F(HttpServerTest, StalledRequestsAreDroppedAfterReadTimeout) {
  HttpServerOptions opts;
  opts.read_timeout = 200ms;
  start(opts);
  RawClient client(server_->port());
  client.send("GET /items HTTP/1.1\r\nHost: x\r\n");  // the header never ends
  // Passes only if the server closes without sending any reply, since a single response byte would
  // make this false.
  EXPECT_TRUE(client.closedByPeer());
}

TEST_F(HttpServerTest, CloseEndsOpenConnectionsAndStopsAccepting) {
  start();
  auto progress = std::make_shared<Progress>();
  server_->route("GET", "/slow", [progress](ServerRequest) { return slow(300ms, progress); });
  // Saved now because the port is still needed after the server has been closed.
  const unsigned short port = server_->port();

  // Completing one exchange leaves this connection open and waiting between requests, the first of
  // the two states that close() must end.
  RawClient idle(port);
  boost::system::error_code ec;
  idle.send("GET /items HTTP/1.1\r\nHost: x\r\n\r\n");
  auto res = idle.read(ec);
  ASSERT_FALSE(ec);
  ASSERT_TRUE(res.keep_alive());

  RawClient busy(port);
  busy.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  // Without this wait, close() could run before the handler starts, and the test would not cover a
  // request in progress.
  ASSERT_TRUE(waitFor([&] { return progress->started.load() == 1; }));
  // Starts reading before the close and expects no response bytes, so the "late" answer must not
  // arrive. busy is declared earlier than the future, whose destructor waits for the task, so the
  // captured reference stays valid.
  auto busy_result = std::async(std::launch::async, [&busy] { return busy.closedByPeer(); });

  // Calls close() from a thread other than the test's own; the join makes the second call strictly
  // later.
  std::thread closer([this] { server_->close(); });
  closer.join();
  server_->close();  // twice is fine

  EXPECT_TRUE(idle.closedByPeer());
  ASSERT_EQ(busy_result.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(busy_result.get());
  // New connections are refused once the listener is closed.
  EXPECT_TRUE(waitFor([port] {
    // Each poll uses a new socket, and polling allows for a listener that takes a moment to go
    // away.
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code cec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), cec);
    return cec == asio::error::connection_refused;
  }));
  // The in-flight handler still runs to its end.
  EXPECT_TRUE(waitFor([&] { return progress->finished.load() == 1; }));
  server_.reset();  // the destructor closes again
}

TEST_F(HttpServerTest, ListenErrors) {
  start();
  // The same server is already listening, so this is a conflict even though port 0 would find a
  // free port.
  auto again = server_->listen("127.0.0.1", 0);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), Errc::kConflict);

  // A second server asking for a port in use gets an I/O error from the bind, unlike the conflict
  // above.
  HttpServer taken(io_.executor());
  auto busy = taken.listen("127.0.0.1", server_->port());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code(), Errc::kIo);

  HttpServer bad(io_.executor());
  auto invalid = bad.listen("not an address", 0);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().code(), Errc::kInvalidArgument);

  // Closing before ever listening is allowed, and it is final: a later listen must fail.
  HttpServer closed(io_.executor());
  closed.close();
  EXPECT_FALSE(closed.listen("127.0.0.1", 0));
}

}  // namespace
}  // namespace agent::core
