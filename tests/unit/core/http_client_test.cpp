#include "core/http_client.hpp"

#include <array>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <zlib.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "core/async.hpp"
#include "core/http_proxy.hpp"
#include "core/http_server.hpp"
#include "core/version.hpp"

namespace agent::core {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------
// Test scaffolding: a server io_context on its own thread, raw misbehaving servers.

class IoThread {
 public:
  // Members are initialised in declaration order, so the thread starts last, when io_ and the work
  // guard exist. Without the guard run() would return at once, as nothing is queued yet.
  IoThread() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~IoThread() {
    // Dropping the guard and stopping the context makes run() return even with operations pending.
    // The join has to come before the members go, since the thread uses io_ and destroying a
    // joinable std::thread terminates the process.
    work_.reset();
    io_.stop();
    thread_.join();
  }
  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

using Behaviour = std::function<asio::awaitable<void>(std::shared_ptr<tcp::socket>)>;

// A TCP server on 127.0.0.1 that hands every connection to a behaviour coroutine. Everything
// runs on the single io thread; the destructor closes the listener and all connections.
class RawServer {
 public:
  // The state is held by shared_ptr because the accept loop coroutine keeps its own reference and
  // may finish after this object is gone. Port 0 lets the system choose a free port, which is read
  // back for the tests. The socket is listening before the constructor returns, so a client can
  // connect immediately.
  RawServer(asio::io_context& io, Behaviour behaviour) : state_(std::make_shared<State>(io)) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    state_->acceptor.open(ep.protocol());
    state_->acceptor.bind(ep);
    state_->acceptor.listen();
    port_ = state_->acceptor.local_endpoint().port();
    asio::co_spawn(io, acceptLoop(state_, std::move(behaviour)), asio::detached);
  }
  // Closes the acceptor and the live sockets on the io thread, where the coroutines use them, and
  // blocks until that is done. The pending operations then complete with an error and the
  // coroutines end. The io context must still be running, and the destructor must not be called on
  // its thread, or the wait would never finish.
  ~RawServer() {
    std::promise<void> done;
    asio::post(state_->acceptor.get_executor(), [this, &done] {
      boost::system::error_code ec;
      state_->acceptor.close(ec);
      for (auto& weak : state_->sockets) {
        if (auto s = weak.lock()) s->close(ec);
      }
      done.set_value();
    });
    done.get_future().wait();
  }
  unsigned short port() const { return port_; }
  int accepted() const { return state_->accepted.load(); }

 private:
  struct State {
    explicit State(asio::io_context& io) : acceptor(io) {}
    tcp::acceptor acceptor;
    std::atomic<int> accepted{0};
    // Weak pointers leave ownership with the behaviour coroutine: when it returns, its socket is
    // released and closed even though the entry stays in the list.
    std::vector<std::weak_ptr<tcp::socket>> sockets;  // touched on the io thread only
  };

  static asio::awaitable<void> acceptLoop(std::shared_ptr<State> state, Behaviour behaviour) {
    for (;;) {
      auto [ec, socket] =
          co_await state->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      // Closing the acceptor in the destructor completes the pending accept with an error, and
      // this is how the loop ends.
      if (ec) co_return;
      auto shared = std::make_shared<tcp::socket>(std::move(socket));
      state->sockets.push_back(shared);
      // Counted before the behaviour starts. The counter is atomic because tests read it through
      // accepted() from other threads.
      ++state->accepted;
      asio::co_spawn(state->acceptor.get_executor(), behaviour(shared), asio::detached);
    }
  }

  std::shared_ptr<State> state_;
  unsigned short port_ = 0;
};

// Returns the request up to the blank line, or an empty string when the peer closes first. The
// read works in blocks, so the result may also hold bytes that follow the blank line.
asio::awaitable<std::string> readHead(tcp::socket& s) {
  std::string data;
  auto [ec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(data), "\r\n\r\n",
                                                 asio::as_tuple(asio::use_awaitable));
  if (ec) data.clear();
  co_return data;
}

// The data is taken by value so that it lives in the coroutine frame until the write completes.
// The socket is only referenced, so the caller has to keep it alive across the co_await.
asio::awaitable<bool> writeAll(tcp::socket& s, std::string data) {
  auto [ec, n] =
      co_await asio::async_write(s, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// Reads whatever comes and never answers.
asio::awaitable<void> neverAnswer(std::shared_ptr<tcp::socket> s) {
  // Reading on, rather than just holding the socket, is what lets the coroutine notice that the
  // client has closed the connection and finish.
  std::array<char, 4096> buf{};
  for (;;) {
    auto [ec, n] =
        co_await s->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

// Answers with a large declared body and sends it one byte every 20 ms.
asio::awaitable<void> trickle(std::shared_ptr<tcp::socket> s) {
  std::string head = co_await readHead(*s);
  // At one byte every 20 ms the declared 1000000 bytes would take more than five hours. The
  // connection is never idle for long, so a limit on inactivity alone would not end the request.
  bool sent = co_await writeAll(*s, "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n");
  if (!sent) co_return;
  asio::steady_timer timer(s->get_executor());
  for (;;) {
    sent = co_await writeAll(*s, "x");
    if (!sent) co_return;
    timer.expires_after(20ms);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

// Answers with a chunked body of `chunks` chunks of `size` bytes ('c').
asio::awaitable<void> chunked(std::shared_ptr<tcp::socket> s, int chunks, std::size_t size) {
  std::string head = co_await readHead(*s);
  std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  char hex[32];
  // Chunk sizes are written in hexadecimal: a size of 1000 becomes "3e8".
  std::snprintf(hex, sizeof hex, "%zx", size);
  for (int i = 0; i < chunks; ++i)
    out += std::string(hex) + "\r\n" + std::string(size, 'c') + "\r\n";
  out += "0\r\n\r\n";
  co_await writeAll(*s, out);
  boost::system::error_code ec;
  // Only the sending side is closed, so the client sees the end of the stream after the last
  // chunk. Reading on keeps the socket open until the client closes it, instead of tearing the
  // connection down while data may still be in flight.
  s->shutdown(tcp::socket::shutdown_send, ec);
  co_await neverAnswer(s);
}

// ---------------------------------------------------------------------------------------
// Helpers for requests.

Result<HttpResponse> fetch(const HttpClient& client, HttpRequest req, Context ctx = {}) {
  // Turns the client's coroutine into a blocking call, so the test bodies can be written as plain
  // sequential code.
  return runBlocking(client.request(ctx, std::move(req)));
}

// Runs the request on a thread of its own; nullopt when it did not end within 5 s (it is then
// cancelled so that the test can end).
std::optional<Result<HttpResponse>> fetchWithin5s(const HttpClient& client, HttpRequest req,
                                                  Context ctx = {}) {
  // The derived context gives this helper something of its own to cancel, while a cancel or
  // deadline of the caller's ctx still reaches the request. The cancellation tests depend on the
  // latter.
  Context bounded = ctx.withCancel();
  // The client is captured by reference, which holds because both ways out of the function wait
  // for the task to finish first. The request and the context are copied into the task.
  auto future = std::async(std::launch::async,
                           [&client, req, bounded] { return fetch(client, req, bounded); });
  if (future.wait_for(5s) != std::future_status::ready) {
    bounded.cancel();
    future.wait();
    return std::nullopt;
  }
  return future.get();
}

HttpRequest get(std::string url) {
  HttpRequest req;
  req.url = std::move(url);
  return req;
}

// Polls every 5 ms for up to 5 s. The condition runs on the calling thread, so whatever it reads
// from the io thread must be atomic or locked. The check after the loop catches a condition that
// became true during the last sleep.
bool waitFor(const std::function<bool()>& cond) {
  auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

std::string gzipCompress(std::string_view data) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own
  // format, as Content-Encoding: gzip requires.
  EXPECT_EQ(
      deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY),
      Z_OK);
  // deflateBound gives the worst-case output size, so a single deflate call with Z_FINISH can
  // complete and return Z_STREAM_END. The string is cut to the bytes actually produced afterwards.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 64, '\0');
  // The cast is there because next_in may be declared as a pointer to non-const; zlib does not
  // write to its input.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Sets or unsets one environment variable and puts the former state back at the end of the scope.
// A null value unsets it. The optional tells a variable that was unset from one that was set to an
// empty string. Scopes that touch the same name must end in reverse order, which automatic
// variables and members do by themselves.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    // The value is copied into a string because the pointer from getenv may become invalid once
    // the variable is changed.
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value, 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Clears every proxy variable of the environment the tests run in.
struct NoProxyEnv {
  // Both spellings of each name are cleared. A test that wants a proxy sets its variable through a
  // local ScopedEnv, which is destroyed before this member of the fixture and so restores the
  // cleared state first.
  ScopedEnv a{"HTTP_PROXY", nullptr}, b{"http_proxy", nullptr}, c{"HTTPS_PROXY", nullptr},
      d{"https_proxy", nullptr}, e{"NO_PROXY", nullptr}, f{"no_proxy", nullptr};
};

// ---------------------------------------------------------------------------------------
// Handlers of the test origin servers.

struct Hits {
  // Atomic because handlers count on the io thread while the test thread reads and resets the
  // values.
  std::atomic<int> loop{0};
  // Counts every call of echo(), which serves both /echo and /final, so zero means that neither
  // route was reached.
  std::atomic<int> final_hits{0};
};

// A missing header and an empty one both become "", so an expectation of "" on a reflected header
// covers either case.
std::string orEmpty(const std::optional<std::string>& v) { return v.value_or(""); }

// Sends back what the server received: the body as the body, and the method, path, query and
// chosen headers as X- headers. It stands behind /final as well, so after a redirect the answer
// describes the last request and not the first.
asio::awaitable<ServerResponse> echo(ServerRequest req, std::shared_ptr<Hits> hits) {
  ++hits->final_hits;
  ServerResponse resp = ServerResponse::text(200, req.body);
  auto put = [&](const char* name, std::string value) { resp.headers.emplace_back(name, value); };
  put("X-Method", req.method);
  put("X-Path", req.path);
  put("X-Query", req.query);
  put("X-Host", orEmpty(req.header("host")));
  put("X-UA", orEmpty(req.header("User-Agent")));
  put("X-Test", orEmpty(req.header("X-Test")));
  put("X-Got-Auth", orEmpty(req.header("Authorization")));
  put("X-Got-Host-Key", orEmpty(req.header("X-Host-Key")));
  put("X-Got-Accept", orEmpty(req.header("Accept")));
  put("X-Got-Accept-Encoding", orEmpty(req.header("Accept-Encoding")));
  put("X-Got-Content-Type", orEmpty(req.header("Content-Type")));
  put("X-Got-Content-Length", orEmpty(req.header("Content-Length")));
  co_return resp;
}

asio::awaitable<ServerResponse> redirect(ServerRequest req) {
  // The status and the target come from the query: /redirect?status=307&to=/final answers 307 with
  // Location: /final, and without parameters it is a 302 to /final. std::stoi throws on text that
  // is not a number, so callers have to pass digits.
  int status = std::stoi(req.queryParam("status").value_or("302"));
  ServerResponse resp{
      status, {{"Location", req.queryParam("to").value_or("/final")}}, "redirecting"};
  co_return resp;
}

asio::awaitable<ServerResponse> loop(std::shared_ptr<Hits> hits) {
  ++hits->loop;
  co_return ServerResponse{302, {{"Location", "/loop"}}, ""};
}

asio::awaitable<ServerResponse> slowHop() {
  // The pause is on a timer, not a sleep, because the single io thread also serves the other
  // connections.
  asio::steady_timer timer(co_await asio::this_coro::executor, 150ms);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return ServerResponse{302, {{"Location", "/slow-hop"}}, ""};
}

asio::awaitable<ServerResponse> big(ServerRequest req) {
  std::size_t n = std::stoul(req.queryParam("n").value_or("0"));
  std::string body(n, 'b');
  // Each byte depends on its index, so lost, repeated or shifted data shows up in a comparison,
  // which a body of one repeated letter would hide.
  for (std::size_t i = 0; i < n; ++i) body[i] = static_cast<char>('a' + i % 26);
  co_return ServerResponse::text(200, std::move(body));
}

asio::awaitable<ServerResponse> gzipped(ServerRequest req) {
  std::size_t n = std::stoul(req.queryParam("n").value_or("10000"));
  ServerResponse resp;
  // With "bad" in the query the body is plain text, yet the Content-Encoding header below still
  // claims gzip, which forces the decoder to fail.
  resp.body = req.queryParam("bad") ? std::string("definitely not gzip")
                                    : gzipCompress(std::string(n, 'z'));
  resp.headers.emplace_back("Content-Encoding", "gzip");
  resp.headers.emplace_back("X-Got-Accept-Encoding", orEmpty(req.header("Accept-Encoding")));
  co_return resp;
}

// The handlers capture the shared_ptr by value, so the counters stay alive as long as a route can
// run. The lambdas are not coroutines themselves; they pass their captures on as arguments, which
// the coroutine frame then owns.
void addRoutes(HttpServer& server, const std::shared_ptr<Hits>& hits) {
  server.route("*", "/echo", [hits](ServerRequest r) { return echo(std::move(r), hits); });
  server.route("*", "/final", [hits](ServerRequest r) { return echo(std::move(r), hits); });
  server.route("*", "/redirect", [](ServerRequest r) { return redirect(std::move(r)); });
  server.route("*", "/loop", [hits](ServerRequest) { return loop(hits); });
  server.route("*", "/slow-hop", [](ServerRequest) { return slowHop(); });
  server.route("GET", "/big", [](ServerRequest r) { return big(std::move(r)); });
  server.route("GET", "/gzip", [](ServerRequest r) { return gzipped(std::move(r)); });
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    addRoutes(main_, main_hits_);
    addRoutes(other_, other_hits_);
    // Port 0 gives each server a free port of its own. The two share the address and differ in the
    // port alone, which is enough to make them different origins for the redirect rules.
    ASSERT_TRUE(main_.listen("127.0.0.1", 0));
    ASSERT_TRUE(other_.listen("127.0.0.1", 0));
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(main_.port()) + std::string(path);
  }
  std::string otherUrl(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(other_.port()) + std::string(path);
  }

  // The member order matters. The environment is cleaned before anything starts, and as
  // destruction runs backwards, both servers go while the thread of io_ is still running.
  NoProxyEnv no_proxy_;
  IoThread io_;
  std::shared_ptr<Hits> main_hits_ = std::make_shared<Hits>();
  std::shared_ptr<Hits> other_hits_ = std::make_shared<Hits>();
  HttpServer main_{io_.executor()};
  HttpServer other_{io_.executor()};
};

// ---------------------------------------------------------------------------------------
// Round trips.

TEST_F(HttpClientTest, GetAndPostRoundTrip) {
  HttpClient client;
  auto res = fetch(client, get(url("/echo?a=1&b=two")));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->reason, "OK");
  EXPECT_EQ(res->header("x-method"), "GET");
  EXPECT_EQ(res->header("X-PATH"), "/echo");
  EXPECT_EQ(res->header("X-Query"), "a=1&b=two");
  EXPECT_EQ(res->header("X-Host"), "127.0.0.1:" + std::to_string(main_.port()));
  EXPECT_EQ(res->header("X-UA"), std::string("orvane-agent/") + kBuildVersion);
  EXPECT_EQ(res->header("X-Got-Content-Length"), "");  // no body, no length
  EXPECT_EQ(res->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res->url, url("/echo?a=1&b=two"));

  HttpRequest post;
  // The caller's Content-Length of 5 must not reach the wire: the body is 100003 bytes long, and
  // the server has to report that number. The caller's User-Agent, in contrast, replaces the
  // default one checked above.
  post.method = "POST";
  post.url = url("/echo");
  post.body = std::string(100000, 'p') + "end";
  post.headers = {{"X-Test", "yes"},
                  {"Content-Type", "application/json"},
                  {"User-Agent", "custom/1"},
                  {"Content-Length", "5"}};
  res = fetch(client, post);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->header("X-Method"), "POST");
  EXPECT_EQ(res->body, post.body);
  EXPECT_EQ(res->header("X-Got-Content-Length"), std::to_string(post.body.size()));
  EXPECT_EQ(res->header("X-Test"), "yes");
  EXPECT_EQ(res->header("X-Got-Content-Type"), "application/json");
  EXPECT_EQ(res->header("X-UA"), "custom/1");

  HttpRequest empty_post;
  empty_post.method = "POST";
  empty_post.url = url("/echo");
  res = fetch(client, empty_post);
  ASSERT_TRUE(res) << res.error().message();
  // An empty POST still states a length of 0, unlike the GET above, which sends no Content-Length
  // at all.
  EXPECT_EQ(res->header("X-Got-Content-Length"), "0");
}

TEST_F(HttpClientTest, StatusAbove400IsAnAnswerNotAnError) {
  HttpClient client;
  auto res = fetch(client, get(url("/nowhere")));
  // An unknown path gives 404, and the Result still holds a response: the error side is kept for
  // requests that got no usable answer.
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 404);
}

TEST_F(HttpClientTest, RefusesBadInputBeforeConnecting) {
  HttpClient client;
  struct Case {
    const char* name;
    HttpRequest req;
  };
  HttpRequest split = get(url("/echo"));
  // Written out unchecked, this value would end its line and add a second header to the request.
  split.headers = {{"X-Test", "a\r\nInjected: yes"}};
  HttpRequest bad_name = get(url("/echo"));
  bad_name.headers = {{"Bad Name", "x"}};
  HttpRequest bad_method = get(url("/echo"));
  bad_method.method = "GE T";
  const std::string port = std::to_string(main_.port());
  std::vector<Case> cases = {
      {"header value with CRLF", split},
      {"header name with space", bad_name},
      {"method with space", bad_method},
      {"ftp scheme", get("ftp://127.0.0.1/x")},
      {"not a URL", get("127.0.0.1/x")},
      {"no host", get("http:///x")},
      {"text glued to the host", get("http://127.0.0.1.evil.test/x")},
      {"text glued to an IPv6 host", get("http://[::1]x/")},
      // A host name is resolved and sent in the Host header percent-decoded: a NUL would
      // cut it to "localhost" (this server), CR LF would split the header.
      {"NUL in the host name", get("http://localhost%00.evil.test:" + port + "/echo")},
      {"CR LF in the host name", get("http://localhost%0d%0aX-Injected:%201:" + port + "/echo")},
      {"slash in the host name", get("http://localhost%2f.evil.test:" + port + "/echo")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = fetch(client, c.req);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().code(), Errc::kInvalidArgument);
  }
  // Several cases carry the address of this server and the path /echo, so a count of zero shows
  // that they were refused before a request was sent and not after.
  EXPECT_EQ(main_hits_->final_hits.load(), 0);
}

TEST_F(HttpClientTest, ConnectionRefusedIsAnIoError) {
  unsigned short port = 0;
  {
    // Binding to port 0 yields a port that was free a moment ago. The acceptor closes at the end
    // of the block, so nothing listens there when the client connects.
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = a.local_endpoint().port();
  }
  HttpClient client;
  auto res = fetch(client, get("http://127.0.0.1:" + std::to_string(port) + "/x?token=SECRET"));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().code(), Errc::kIo);
  // The query may carry credentials, so its content must not show up in an error message that
  // could end in a log.
  EXPECT_EQ(res.error().message().find("SECRET"), std::string::npos) << res.error().message();
}

// ---------------------------------------------------------------------------------------
// Deadlines and cancellation.

TEST_F(HttpClientTest, OverallDeadlineEndsSilentAndTricklingServers) {
  RawServer silent(io_.io(), neverAnswer);
  RawServer slow(io_.io(), trickle);
  HttpClientOptions opts;
  // 300 ms is far below the 5 s that fetchWithin5s allows, so a missing deadline shows up as a
  // failed test and not as one that hangs.
  opts.timeout = 300ms;
  HttpClient client(opts);
  for (auto* server : {&silent, &slow}) {
    SCOPED_TRACE(server == &silent ? "silent" : "trickle");
    auto res = fetchWithin5s(
        client, get("http://127.0.0.1:" + std::to_string(server->port()) + "/p?token=SECRET"));
    ASSERT_TRUE(res.has_value()) << "request did not end";
    ASSERT_FALSE(*res);
    EXPECT_EQ(res->error().code(), Errc::kDeadlineExceeded) << res->error().message();
    EXPECT_NE(res->error().message().find("timeout"), std::string::npos);
    EXPECT_EQ(res->error().message().find("SECRET"), std::string::npos);
  }
  // One accepted connection means the client did not send the request again after the timeout.
  EXPECT_EQ(slow.accepted(), 1);
}

TEST_F(HttpClientTest, HeaderTimeoutEndsWaitForHeaders) {
  RawServer silent(io_.io(), neverAnswer);
  HttpClientOptions opts;
  // The overall limit lies well beyond the 5 s of the helper, which leaves the header limit as the
  // only one that can end the request in time.
  opts.timeout = 60s;
  opts.header_timeout = 200ms;
  HttpClient client(opts);
  auto res = fetchWithin5s(client, get("http://127.0.0.1:" + std::to_string(silent.port()) + "/"));
  ASSERT_TRUE(res.has_value()) << "request did not end";
  ASSERT_FALSE(*res);
  EXPECT_EQ(res->error().code(), Errc::kDeadlineExceeded);
}

TEST_F(HttpClientTest, OneDeadlineCoversEveryRedirectHop) {
  // Each hop takes 150 ms; ten hops would be allowed, the deadline ends it first.
  HttpClientOptions opts;
  // Three hops use about 450 ms, so the limit falls into the wait for the fourth answer, far from
  // the ten allowed. If the clock restarted with each hop, 150 ms would never exceed 500 ms and
  // the redirect limit would end the request instead.
  opts.timeout = 500ms;
  opts.max_redirects = 10;
  HttpClient client(opts);
  auto res = fetchWithin5s(client, get(url("/slow-hop")));
  ASSERT_TRUE(res.has_value()) << "request did not end";
  ASSERT_FALSE(*res);
  EXPECT_EQ(res->error().code(), Errc::kDeadlineExceeded) << res->error().message();
}

TEST_F(HttpClientTest, CancellingTheContextEndsAPendingRequest) {
  RawServer silent(io_.io(), neverAnswer);
  HttpClientOptions opts;
  opts.timeout = 60s;
  HttpClient client(opts);
  Context ctx = Context().withCancel();
  // The cancel waits until the server has accepted the connection, so it meets a request in
  // progress. Cancelling earlier would test the case of a context that has already ended, which
  // has a test of its own.
  std::thread canceller([&] {
    if (waitFor([&] { return silent.accepted() > 0; })) ctx.cancel();
  });
  auto res =
      fetchWithin5s(client, get("http://127.0.0.1:" + std::to_string(silent.port()) + "/"), ctx);
  // The thread is joined before the assertions: a failing ASSERT returns from the test, and
  // destroying a joinable std::thread would terminate the process.
  canceller.join();
  ASSERT_TRUE(res.has_value()) << "request did not end";
  ASSERT_FALSE(*res);
  EXPECT_EQ(res->error().code(), Errc::kCancelled) << res->error().message();
}

TEST_F(HttpClientTest, EndedContextFailsAtOnceAndContextDeadlineWins) {
  HttpClient client;
  Context done = Context().withCancel();
  done.cancel();
  auto res = fetch(client, get(url("/echo")), done);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().code(), Errc::kCancelled);
  // The server is up and would have answered, so zero hits shows that an ended context is noticed
  // before the request is sent.
  EXPECT_EQ(main_hits_->final_hits.load(), 0);

  RawServer silent(io_.io(), neverAnswer);
  HttpClientOptions opts;
  opts.timeout = 60s;
  HttpClient patient(opts);
  auto timed =
      fetchWithin5s(patient, get("http://127.0.0.1:" + std::to_string(silent.port()) + "/"),
                    Context().withTimeout(200ms));
  ASSERT_TRUE(timed.has_value()) << "request did not end";
  ASSERT_FALSE(*timed);
  EXPECT_EQ(timed->error().code(), Errc::kDeadlineExceeded);
  // The exact error tells the two limits apart. The client's own deadline produces a message that
  // contains "timeout", while this one comes from the context, whose 200 ms end long before the
  // client's 60 s.
  EXPECT_EQ(timed->error(), Error(Errc::kDeadlineExceeded, "context deadline exceeded"));
}

// ---------------------------------------------------------------------------------------
// Redirects.

TEST_F(HttpClientTest, RedirectPolicies) {
  const std::string to_other = "/redirect?to=" + otherUrl("/final");
  struct Case {
    const char* name;
    RedirectPolicy policy;
    std::string path;
    std::optional<Errc> error;
    int status;
    bool at_other;    // the answer came from the other origin
    bool creds_kept;  // Authorization and X-Host-Key reached the answering server
  };
  std::vector<Case> cases = {
      {"same origin followed",
       RedirectPolicy::kSameOrigin,
       "/redirect?to=/final",
       {},
       200,
       false,
       true},
      {"absolute same origin followed",
       RedirectPolicy::kSameOrigin,
       "/redirect?to=" + url("/final"),
       {},
       200,
       false,
       true},
      {"other origin refused", RedirectPolicy::kSameOrigin, to_other, Errc::kProtocol, 0, false,
       false},
      {"none returns the 302", RedirectPolicy::kNone, "/redirect?to=/final", {}, 302, false, false},
      {"follow to other origin drops credentials",
       RedirectPolicy::kFollow,
       to_other,
       {},
       200,
       true,
       false},
      {"follow on same origin keeps credentials",
       RedirectPolicy::kFollow,
       "/redirect?to=/final",
       {},
       200,
       false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The servers live through all cases of this test, so the counters start from zero for each
    // one.
    main_hits_->final_hits = 0;
    other_hits_->final_hits = 0;
    HttpClientOptions opts;
    opts.redirects = c.policy;
    HttpClient client(opts);
    HttpRequest req = get(url(c.path));
    // Authorization and X-Host-Key both stand for credentials and must not cross to another
    // origin, though the second is no standard header. Accept is the counterpart that has to
    // survive the redirect in either case.
    req.headers = {{"Authorization", "Bearer key"}, {"X-Host-Key", "key"}, {"Accept", "text/x"}};
    auto res = fetch(client, req);
    if (c.error) {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().code(), *c.error);
      // A refused redirect must not contact its target at all; an error raised after the request
      // was sent would already have disclosed it.
      EXPECT_EQ(other_hits_->final_hits.load(), 0);
      continue;
    }
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, c.status);
    // With redirects off the 302 itself is the result, including its Location and body. No server
    // answered as the final target, so the columns about the origin and the credentials do not
    // apply.
    if (c.status == 302) {
      EXPECT_EQ(res->header("Location"), "/final");
      EXPECT_EQ(res->body, "redirecting");
      EXPECT_EQ(main_hits_->final_hits.load(), 0);
      continue;
    }
    EXPECT_EQ(other_hits_->final_hits.load(), c.at_other ? 1 : 0);
    // The response carries the URL that finally answered, in absolute form even when Location was
    // the bare path "/final".
    EXPECT_EQ(res->url, c.at_other ? otherUrl("/final") : url("/final"));
    EXPECT_EQ(res->header("X-Got-Auth"), c.creds_kept ? "Bearer key" : "");
    EXPECT_EQ(res->header("X-Got-Host-Key"), c.creds_kept ? "key" : "");
    EXPECT_EQ(res->header("X-Got-Accept"), "text/x");
  }
}

TEST_F(HttpClientTest, RedirectMethodAndBodyRewriting) {
  struct Case {
    int status;
    const char* method;
    const char* method_after;
    bool body_kept;
  };
  // After 301, 302 and 303 a POST becomes a GET without a body, and 303 does the same to a PUT.
  // 307 and 308 repeat the method and the body unchanged.
  std::vector<Case> cases = {
      {301, "POST", "GET", false}, {302, "POST", "GET", false}, {303, "POST", "GET", false},
      {303, "PUT", "GET", false},  {302, "GET", "GET", false},  {307, "POST", "POST", true},
      {308, "PUT", "PUT", true},
  };
  HttpClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.method);
    HttpRequest req;
    req.method = c.method;
    req.url = url("/redirect?status=" + std::to_string(c.status) + "&to=/final");
    if (std::string(c.method) != "GET") {
      req.body = "payload";
      req.headers = {{"Content-Type", "text/plain"}};
    }
    auto res = fetch(client, req);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->header("X-Method"), c.method_after);
    EXPECT_EQ(res->body, c.body_kept ? "payload" : "");
    // Content-Type describes the body and has to disappear with it, or the GET would announce
    // content it does not carry.
    EXPECT_EQ(res->header("X-Got-Content-Type"), c.body_kept ? "text/plain" : "");
  }
}

TEST_F(HttpClientTest, MaxRedirectsAndRedirectGuard) {
  HttpClientOptions opts;
  opts.max_redirects = 3;
  HttpClient client(opts);
  auto res = fetch(client, get(url("/loop")));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().code(), Errc::kProtocol);
  EXPECT_EQ(main_hits_->loop.load(), 4);  // the first request and three redirects

  std::vector<std::pair<std::string, int>> seen;
  opts.max_redirects = 10;
  // The guard gets the next absolute URL and the number of redirects followed so far. The first
  // 302 calls it with 0, which passes; the second calls it with 1, which is refused. That makes
  // two calls and two requests, and the guard's own error code is what the caller receives.
  opts.check_redirect = [&seen](const std::string& next, int followed) -> Result<void> {
    seen.emplace_back(next, followed);
    if (followed == 1) return fail(Errc::kPermission, "too many guarded redirects");
    return ok();
  };
  HttpClient guarded(opts);
  main_hits_->loop = 0;
  res = fetch(guarded, get(url("/loop")));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().code(), Errc::kPermission);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(url("/loop"), 0));
  EXPECT_EQ(main_hits_->loop.load(), 2);
}

TEST_F(HttpClientTest, ResolvedAddressGuardRefusesBeforeConnecting) {
  HttpClientOptions opts;
  std::vector<std::string> checked;
  opts.check_resolved = [&checked](std::string_view host,
                                   const std::vector<std::string>& addrs) -> Result<void> {
    checked.emplace_back(host);
    checked.insert(checked.end(), addrs.begin(), addrs.end());
    return fail(Errc::kPermission, "host resolves to a restricted network");
  };
  HttpClient client(opts);
  auto res = fetch(client, get(url("/echo")));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().code(), Errc::kPermission);
  EXPECT_EQ(checked, (std::vector<std::string>{"127.0.0.1", "127.0.0.1"}));
  EXPECT_EQ(main_hits_->final_hits.load(), 0);
}

// ---------------------------------------------------------------------------------------
// Body limits and gzip.

TEST_F(HttpClientTest, BodyLimitWithContentLength) {
  struct Case {
    std::size_t size;
    bool truncate;
    std::optional<Errc> error;
    std::size_t kept;
    bool truncated;
  };
  // The limit is inclusive: 1000 bytes pass and 1001 fail. With truncation a body of 200000 bytes
  // yields the first 1000 and sets the flag, while a body of exactly 1000 is not marked as
  // truncated.
  std::vector<Case> cases = {
      {1000, false, {}, 1000, false},
      {1001, false, Errc::kTooLarge, 0, false},
      {200000, false, Errc::kTooLarge, 0, false},
      {1000, true, {}, 1000, false},
      {200000, true, {}, 1000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.truncate ? " truncate" : ""));
    HttpClientOptions opts;
    opts.max_body_bytes = 1000;
    opts.truncate_body = c.truncate;
    HttpClient client(opts);
    auto res = fetch(client, get(url("/big?n=" + std::to_string(c.size))));
    if (c.error) {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().code(), *c.error);
      continue;
    }
    ASSERT_TRUE(res) << res.error().message();
    ASSERT_EQ(res->body.size(), c.kept);
    EXPECT_EQ(res->truncated, c.truncated);
    // Comparing with the generator's formula proves that the kept bytes are the beginning of the
    // body, not just any 1000 of them.
    for (std::size_t i = 0; i < res->body.size(); ++i) {
      ASSERT_EQ(res->body[i], static_cast<char>('a' + i % 26)) << i;
    }
  }
}

TEST_F(HttpClientTest, BodyLimitOnChunkedStream) {
  RawServer chunky(io_.io(), [](std::shared_ptr<tcp::socket> s) { return chunked(s, 3, 1000); });
  const std::string where = "http://127.0.0.1:" + std::to_string(chunky.port()) + "/";
  HttpClientOptions opts;
  // No Content-Length announces the 3000 bytes, so the excess can be found only while reading. The
  // limit of 1500 falls inside the second chunk of 1000, which has to be cut in the middle when
  // truncation is on.
  opts.max_body_bytes = 1500;
  {
    HttpClient client(opts);
    auto res = fetch(client, get(where));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().code(), Errc::kTooLarge);
  }
  {
    opts.truncate_body = true;
    HttpClient client(opts);
    auto res = fetch(client, get(where));
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->body, std::string(1500, 'c'));
    EXPECT_TRUE(res->truncated);
  }
  {
    // The limit now equals the sum of the three chunks, so the final empty chunk must not count as
    // an excess.
    opts.max_body_bytes = 3000;
    opts.truncate_body = false;
    HttpClient client(opts);
    auto res = fetch(client, get(where));
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->body, std::string(3000, 'c'));
    EXPECT_FALSE(res->truncated);
  }
}

TEST_F(HttpClientTest, GzipAnswersAreDecodedWithinTheLimit) {
  HttpClient client;
  auto res = fetch(client, get(url("/gzip?n=50000")));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->header("X-Got-Accept-Encoding"), "gzip");
  EXPECT_EQ(res->body, std::string(50000, 'z'));
  // Both headers describe the compressed form. Once the body is decoded they would be wrong, so
  // the client removes them.
  EXPECT_FALSE(res->header("Content-Encoding"));
  EXPECT_FALSE(res->header("Content-Length"));

  // The caller asked for an encoding itself: the body comes as it was sent.
  HttpRequest own = get(url("/gzip?n=50000"));
  own.headers = {{"Accept-Encoding", "gzip"}};
  res = fetch(client, own);
  ASSERT_TRUE(res) << res.error().message();
  // Compressing the same input with the same settings gives the same bytes, which allows an exact
  // comparison with the undecoded body.
  EXPECT_EQ(res->body, gzipCompress(std::string(50000, 'z')));
  EXPECT_EQ(res->header("Content-Encoding"), "gzip");

  HttpClientOptions plain;
  plain.decode_gzip = false;
  res = fetch(HttpClient(plain), get(url("/gzip?n=10")));
  ASSERT_TRUE(res) << res.error().message();
  // With decoding off the client does not offer gzip either. This server compresses regardless, so
  // the test looks at the request header and leaves the body alone.
  EXPECT_EQ(res->header("X-Got-Accept-Encoding"), "");

  // The limit applies to the decoded size, though the compressed body is far smaller.
  HttpClientOptions limited;
  limited.max_body_bytes = 1000;
  res = fetch(HttpClient(limited), get(url("/gzip?n=50000")));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().code(), Errc::kTooLarge);
  limited.truncate_body = true;
  res = fetch(HttpClient(limited), get(url("/gzip?n=50000")));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, std::string(1000, 'z'));
  EXPECT_TRUE(res->truncated);

  res = fetch(client, get(url("/gzip?bad=1")));
  // Data that does not decode is reported as a protocol error and not handed over as if it were
  // the body.
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().code(), Errc::kProtocol);
}

TEST_F(HttpClientTest, BodySinkReceivesSuccessfulBodies) {
  HttpClientOptions opts;
  // The limit is above the 200000 bytes requested, so it plays no part in what the sink receives.
  opts.max_body_bytes = 300000;
  HttpClient client(opts);
  std::string streamed;
  int calls = 0;
  HttpRequest req = get(url("/big?n=200000"));
  req.on_body = [&](std::string_view chunk) -> Result<void> {
    ++calls;
    streamed.append(chunk);
    return ok();
  };
  auto res = fetch(client, req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_TRUE(res->body.empty());
  EXPECT_EQ(streamed.size(), 200000u);
  EXPECT_EQ(streamed.substr(0, 3), "abc");
  // More than one call shows that the body arrives in pieces and was not collected first. The
  // response body stays empty because the sink has taken the data.
  EXPECT_GT(calls, 1);

  // Error answers are buffered, not streamed.
  streamed.clear();
  req.url = url("/missing");
  // The request still has its sink, yet the 404 text ends up in the response body. A caller that
  // streams into a file therefore does not get an error page mixed into it.
  res = fetch(client, req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 404);
  EXPECT_FALSE(res->body.empty());
  EXPECT_TRUE(streamed.empty());

  // A failing sink ends the request with its error.
  req.url = url("/big?n=200000");
  req.on_body = [](std::string_view) -> Result<void> { return fail(Errc::kIo, "disk full"); };
  res = fetch(client, req);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().code(), Errc::kIo);
  EXPECT_NE(res.error().message().find("disk full"), std::string::npos);
}

// ---------------------------------------------------------------------------------------
// Proxies.

struct ProxyLog {
  std::mutex mu;
  std::vector<std::string> lines;  // request target, Host, Proxy-Authorization
  void add(std::string line) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(line));
  }
  // Returns a copy made under the lock, so the test can look at the lines while handlers on the io
  // thread may still add more.
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return lines;
  }
};

asio::awaitable<ServerResponse> fakeProxy(ServerRequest req, std::shared_ptr<ProxyLog> log) {
  // req.target is the request target as it was sent. Towards a proxy that is the full URL, which
  // the test uses to tell proxied requests from direct ones.
  log->add(req.method + " " + req.target + " host=" + orEmpty(req.header("Host")) +
           " auth=" + orEmpty(req.header("Proxy-Authorization")));
  co_return ServerResponse::text(200, "via proxy");
}

TEST_F(HttpClientTest, HttpThroughEnvironmentProxyAndLoopbackExemption) {
  auto log = std::make_shared<ProxyLog>();
  HttpServer proxy(io_.executor());
  // No routes are registered, so the fallback receives the requests whatever their target is.
  proxy.fallback([log](ServerRequest r) { return fakeProxy(std::move(r), log); });
  ASSERT_TRUE(proxy.listen("127.0.0.1", 0));
  const std::string proxy_url = "http://user:pw@127.0.0.1:" + std::to_string(proxy.port());
  ScopedEnv env("HTTP_PROXY", proxy_url.c_str());

  HttpClient client;
  // The target name is never resolved by the client: the proxy answers for it.
  auto res = fetch(client, get("http://example.invalid/x/y?q=1#frag"));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "via proxy");
  ASSERT_EQ(log->get().size(), 1u);
  // The fragment is dropped, as it is never sent to a server. The user and password of the proxy
  // URL turn into a Basic header: "user:pw" in base64 is dXNlcjpwdw==.
  EXPECT_EQ(log->get()[0],
            "GET http://example.invalid/x/y?q=1 host=example.invalid auth=Basic dXNlcjpwdw==");

  // Loopback targets go direct, proxy set or not.
  res = fetch(client, get(url("/echo")));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->header("X-Method"), "GET");
  EXPECT_EQ(log->get().size(), 1u);

  // An address the proxy is set for goes through it; listed in NO_PROXY it goes direct. The
  // guard (called for direct connections only, after the numeric look-up) stops it there.
  HttpClientOptions guarded;
  guarded.check_resolved = [](std::string_view, const std::vector<std::string>&) -> Result<void> {
    return fail(Errc::kPermission, "direct connection refused in tests");
  };
  HttpClient guarded_client(guarded);
  res = fetch(guarded_client, get("http://10.255.255.1/x"));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(log->get().size(), 2u);
  // The entry that matters comes second and after a space, so the list must be split at commas and
  // its parts trimmed for the match to work.
  ScopedEnv no("NO_PROXY", "other.example, 10.255.255.1");
  res = fetch(guarded_client, get("http://10.255.255.1/x"));
  ASSERT_FALSE(res);
  // The guard's error proves that the client chose the direct way; the log, still at two lines,
  // confirms that the proxy was not asked.
  EXPECT_EQ(res.error().code(), Errc::kPermission);
  EXPECT_EQ(log->get().size(), 2u);
}

TEST(HttpProxySelection, Table) {
  using http_proxy::ProxyEnv;
  // The fields are the HTTP proxy, the HTTPS proxy and the exemption list. The first has
  // credentials and the second has neither a scheme nor credentials, so the table covers both
  // forms.
  ProxyEnv env{"http://u:p@10.0.0.1:3128", "proxy.example:8443", ""};
  struct Case {
    const char* name;
    std::string no_proxy;
    const char* scheme;
    const char* host;
    std::uint16_t port;
    // An empty optional means a direct connection. The text joins host, port and authorization
    // with a space, so a proxy without credentials ends in a blank, as in "proxy.example:8443 ",
    // while "u:p" gives "Basic dTpw".
    std::optional<std::string> proxy;  // "host:port auth"
  };
  std::vector<Case> cases = {
      {"http uses HTTP_PROXY", "", "http", "api.example.com", 80, "10.0.0.1:3128 Basic dTpw"},
      {"https uses HTTPS_PROXY, no scheme given", "", "https", "api.example.com", 443,
       "proxy.example:8443 "},
      {"localhost direct", "", "http", "localhost", 80, {}},
      {"127/8 direct", "", "http", "127.9.8.7", 80, {}},
      {"::1 direct", "", "http", "::1", 80, {}},
      {"star exempts all", "*", "http", "api.example.com", 80, {}},
      {"domain matches itself", "example.com", "http", "example.com", 80, {}},
      {"domain matches sub-domains", "foo, example.com", "http", "api.example.com", 80, {}},
      {"suffix is not a sub-domain", "example.com", "http", "badexample.com", 80,
       "10.0.0.1:3128 Basic dTpw"},
      {"leading dot: sub-domains only", ".example.com", "http", "example.com", 80,
       "10.0.0.1:3128 Basic dTpw"},
      {"leading dot matches sub-domain", ".example.com", "http", "a.example.com", 80, {}},
      {"port must match", "example.com:8080", "http", "example.com", 80,
       "10.0.0.1:3128 Basic dTpw"},
      {"port matches", "example.com:8080", "http", "example.com", 8080, {}},
      {"CIDR", "10.0.0.0/8", "http", "10.1.2.3", 80, {}},
      {"outside CIDR", "10.0.0.0/8", "http", "11.1.2.3", 80, "10.0.0.1:3128 Basic dTpw"},
      {"IP entry", "192.168.1.1", "http", "192.168.1.1", 80, {}},
      {"case-insensitive", "EXAMPLE.com", "http", "Api.Example.COM", 80, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per case keeps the exemption list of one case from reaching the next.
    ProxyEnv e = env;
    e.no_proxy = c.no_proxy;
    auto got = http_proxy::proxyFor(e, c.scheme, c.host, c.port);
    ASSERT_TRUE(got) << got.error().message();
    if (!c.proxy) {
      EXPECT_FALSE(got->has_value());
      continue;
    }
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->host + ":" + std::to_string((*got)->port) + " " + (*got)->authorization,
              *c.proxy);
  }
  // Without any proxy set the call succeeds and returns an empty optional, which is not the same
  // as the error below for a proxy scheme that is not supported.
  EXPECT_FALSE(http_proxy::proxyFor(ProxyEnv{}, "http", "example.com", 80)->has_value());
  auto bad = http_proxy::proxyFor(ProxyEnv{"socks5://10.0.0.1:1080", "", ""}, "http", "x.com", 80);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), Errc::kInvalidArgument);
}

// ---------------------------------------------------------------------------------------
// TLS with a certificate made for the test.

struct TempDir {
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "http-tls-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

// Writes a self-signed certificate for `san` and its key as PEM files.
void makeSelfSigned(const std::filesystem::path& cert, const std::filesystem::path& key,
                    const char* san) {
  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  ASSERT_NE(pkey, nullptr);
  X509* x = X509_new();
  // The field counts from zero, so 2 stands for X.509 version 3, the version that allows the
  // extensions added below.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // The validity starts an hour in the past, so a small difference between clocks does not make
  // the new certificate look not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, pkey);
  // This points into the certificate and is owned by it, so the name is edited in place and not
  // freed separately.
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("agent test"), -1, -1, 0);
  // Issuer and subject are the same name, which together with signing by its own key makes the
  // certificate self-signed.
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  // The client matches the host against the subject alternative names. The CA flag lets the same
  // certificate serve as the trust anchor when a test passes it as the extra CA file.
  for (auto [nid, value] : {std::pair<int, const char*>{NID_subject_alt_name, san},
                            {NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    ASSERT_NE(ext, nullptr);
    X509_add_ext(x, ext, -1);
    // X509_add_ext stores a copy, so the extension made here still has to be freed.
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers all the fields and extensions set above; a
  // later change would invalidate it.
  ASSERT_GT(X509_sign(x, pkey, EVP_sha256()), 0);
  BIO* out = BIO_new_file(cert.c_str(), "w");
  PEM_write_bio_X509(out, x);
  BIO_free(out);
  out = BIO_new_file(key.c_str(), "w");
  PEM_write_bio_PrivateKey(out, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  BIO_free(out);
  X509_free(x);
  EVP_PKEY_free(pkey);
}

// One TLS request per connection: "/to-http" redirects to `redirect_to`, anything else
// answers "hello tls <Host>".
asio::awaitable<void> tlsServe(std::shared_ptr<tcp::socket> s, std::shared_ptr<ssl::context> ctx,
                               std::string redirect_to) {
  // The stream only refers to the socket. The shared_ptr parameter keeps it alive in the coroutine
  // frame and lets RawServer close it from outside.
  ssl::stream<tcp::socket&> stream(*s, *ctx);
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::server,
                                               asio::as_tuple(asio::use_awaitable));
  // This is the normal end in the tests where the client rejects the certificate and breaks off
  // the handshake.
  if (hec) co_return;
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  auto [rec, rn] =
      co_await http::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return;
  http::response<http::string_body> res;
  res.version(11);
  if (req.target() == "/to-http") {
    res.result(http::status::found);
    res.set(http::field::location, redirect_to);
  } else {
    res.result(http::status::ok);
    res.body() = "hello tls " + std::string(req[http::field::host]);
  }
  res.keep_alive(false);
  // Sets Content-Length from the body, so it has to follow the assignment of the body. The length
  // also tells the client where the answer ends, as the TCP socket is closed below without a TLS
  // shutdown.
  res.prepare_payload();
  co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ec;
  s->close(ec);
}

// Shuttles bytes one way until either side closes.
asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
  std::array<char, 16 * 1024> buf{};
  for (;;) {
    auto [ec, n] =
        co_await from->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    auto [wec, wn] = co_await asio::async_write(*to, asio::buffer(buf.data(), n),
                                                asio::as_tuple(asio::use_awaitable));
    if (wec) break;
  }
  boost::system::error_code ec;
  // Closing both sockets makes the pump of the opposite direction fail its pending operation, so
  // both coroutines end together whichever side stopped first.
  from->close(ec);
  to->close(ec);
}

// A CONNECT proxy that tunnels every request to 127.0.0.1:`port`, logging the request line.
asio::awaitable<void> connectProxy(std::shared_ptr<tcp::socket> s, unsigned short port,
                                   std::shared_ptr<ProxyLog> log) {
  std::string head = co_await readHead(*s);
  // Keeps the text up to the first line break, for example "CONNECT example.invalid:8443
  // HTTP/1.1". The target named there is logged but not used: the connection below goes to the
  // fixed local port.
  log->add(head.substr(0, head.find("\r\n")));
  auto upstream = std::make_shared<tcp::socket>(s->get_executor());
  auto [cec] =
      co_await upstream->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                       asio::as_tuple(asio::use_awaitable));
  if (cec) co_return;
  // The client starts TLS only after this answer, so it must be written before bytes from the
  // upstream server can follow on the same socket.
  bool sent = co_await writeAll(*s, "HTTP/1.1 200 Connection established\r\n\r\n");
  if (!sent) co_return;
  // One direction runs as a coroutine of its own and the other in this one. RawServer knows only
  // the client's socket, but closing that one ends its pump, which then closes the upstream socket
  // too.
  asio::co_spawn(s->get_executor(), pump(upstream, s), asio::detached);
  co_await pump(s, upstream);
}

class HttpClientTlsTest : public HttpClientTest {
 protected:
  void SetUp() override {
    // The base class has to start first, because serverFor builds the redirect target from the
    // port of main_. The certificates are written before the servers are made, since their TLS
    // contexts load the files at once.
    HttpClientTest::SetUp();
    makeSelfSigned(dir_.path / "cert.pem", dir_.path / "key.pem",
                   "DNS:localhost,DNS:example.invalid,IP:127.0.0.1");
    makeSelfSigned(dir_.path / "other.pem", dir_.path / "other-key.pem", "DNS:other.invalid");
    good_ = std::make_unique<RawServer>(io_.io(), serverFor("cert.pem", "key.pem"));
    wrong_name_ = std::make_unique<RawServer>(io_.io(), serverFor("other.pem", "other-key.pem"));
  }
  void TearDown() override {
    // The destructor of RawServer waits for work on the io thread, which belongs to the base
    // fixture and is still running here.
    good_.reset();
    wrong_name_.reset();
  }

  Behaviour serverFor(const char* cert, const char* key) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    ctx->use_certificate_chain_file((dir_.path / cert).string());
    ctx->use_private_key_file((dir_.path / key).string(), ssl::context::pem);
    std::string to = url("/final");
    // The context and the URL are captured by value and passed on as arguments, so every
    // connection shares one TLS context and no coroutine depends on the lifetime of this lambda.
    return [ctx, to](std::shared_ptr<tcp::socket> s) { return tlsServe(s, ctx, to); };
  }

  // Names the given test certificate as an additional trust anchor, which is what makes a
  // self-signed server acceptable to the client.
  HttpClientOptions trusting(const char* ca = "cert.pem") {
    HttpClientOptions opts;
    opts.extra_ca_file = (dir_.path / ca).string();
    return opts;
  }

  TempDir dir_;
  std::unique_ptr<RawServer> good_;
  std::unique_ptr<RawServer> wrong_name_;
};

TEST_F(HttpClientTlsTest, TrustedCertificateByIpAndName) {
  HttpClient client(trusting());
  const std::string port = std::to_string(good_->port());
  // The certificate lists one host as an IP entry and the other as a DNS entry, so both kinds of
  // name check are covered. The body repeats the Host header, which includes the port because it
  // is not the default for https.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto res = fetch(client, get("https://" + host + ":" + port + "/"));
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "hello tls " + host + ":" + port);
  }
}

TEST_F(HttpClientTlsTest, VerificationFailures) {
  struct Case {
    const char* name;
    std::optional<std::string> ca;
    unsigned short port;
  };
  // The third case isolates the name check: the client trusts other.pem and the server presents
  // that very certificate, but it is issued for other.invalid and the request goes to 127.0.0.1. A
  // CA file that cannot be read must fail the request too, not fall back to the default trust.
  std::vector<Case> cases = {
      {"untrusted self-signed", std::nullopt, good_->port()},
      {"CA file missing", std::string("missing.pem"), good_->port()},
      {"trusted but for another name", std::string("other.pem"), wrong_name_->port()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClientOptions opts = c.ca ? trusting(c.ca->c_str()) : HttpClientOptions{};
    HttpClient client(opts);
    auto res = fetch(client, get("https://127.0.0.1:" + std::to_string(c.port) + "/"));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().code(), Errc::kIo) << res.error().message();
  }
}

TEST_F(HttpClientTlsTest, HttpsToHttpRedirectRefusedEvenWhenFollowing) {
  HttpClientOptions opts = trusting();
  // This policy allows another origin, so the refusal can come only from the step down from https
  // to http. The target is the /final route of main_, a working server, and its count of zero
  // shows that nothing was sent in clear text.
  opts.redirects = RedirectPolicy::kFollow;
  HttpClient client(opts);
  auto res = fetch(client, get("https://127.0.0.1:" + std::to_string(good_->port()) + "/to-http"));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().code(), Errc::kProtocol) << res.error().message();
  EXPECT_EQ(main_hits_->final_hits.load(), 0);
}

TEST_F(HttpClientTlsTest, HttpsThroughConnectTunnel) {
  auto log = std::make_shared<ProxyLog>();
  unsigned short tls_port = good_->port();
  RawServer proxy(io_.io(), [tls_port, log](std::shared_ptr<tcp::socket> s) {
    return connectProxy(s, tls_port, log);
  });
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  ScopedEnv env("HTTPS_PROXY", proxy_url.c_str());
  HttpClient client(trusting());
  // Name verification and SNI use the target name, which only the proxy maps to an address.
  auto res = fetch(client, get("https://example.invalid:8443/p?q=1"));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "hello tls example.invalid:8443");
  ASSERT_EQ(log->get().size(), 1u);
  EXPECT_EQ(log->get()[0], "CONNECT example.invalid:8443 HTTP/1.1");
}

// ---------------------------------------------------------------------------------------
// Small helpers.

TEST(HttpHelpers, RedactUrl) {
  // The query and the fragment are cut off and a password becomes "xxxxx", while the user name
  // stays. Text that is no URL is still cut at the question mark, so a malformed input does not
  // leak its query either.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"https://h.example/p/q?token=abc#frag", "https://h.example/p/q"},
      {"http://127.0.0.1:8080/x?a=1", "http://127.0.0.1:8080/x"},
      {"http://user:secret@h/p?x=1", "http://user:xxxxx@h/p"},
      {"/relative/path?k=v", "/relative/path"},
      {"https://h/", "https://h/"},
      {"not a url ?secret", "not a url "},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(redactUrl(in), want);
  }
}

TEST(HttpHelpers, HeadersAreCaseInsensitive) {
  HttpHeaders h = {{"Content-Type", "a"}, {"X-One", "1"}, {"content-type", "b"}};
  // Two entries match without regard to case, and the first one wins.
  EXPECT_EQ(findHeader(h, "CONTENT-TYPE"), "a");
  EXPECT_FALSE(findHeader(h, "Missing"));
  setHeader(h, "content-TYPE", "c");
  // Setting a header that occurs twice leaves one entry: the first keeps its place and its
  // spelling "Content-Type" and takes the new value, and the later duplicate is removed.
  EXPECT_EQ(h, (HttpHeaders{{"Content-Type", "c"}, {"X-One", "1"}}));
  setHeader(h, "X-Two", "2");
  // A name that is not present yet is appended at the end, so the order of the existing headers
  // does not change.
  EXPECT_EQ(h.back(), (std::pair<std::string, std::string>{"X-Two", "2"}));
}

}  // namespace
}  // namespace agent::core
