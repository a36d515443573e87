// The metrics probe against real loopback HTTP servers on ports chosen by the system.

#include "telemetry/inference_probe.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async.hpp"
#include "core/http_server.hpp"
#include "fakes/scoped_env.hpp"

namespace agent::telemetry {
namespace {

namespace asio = boost::asio;
using core::ServerRequest;
using core::ServerResponse;

// The parameters are taken by value because a coroutine keeps copies of them in its own frame,
// where they outlive the handler call that created it. The counter is atomic since the server
// thread raises it while the test thread reads it.
asio::awaitable<ServerResponse> answer(ServerResponse response,
                                       std::shared_ptr<std::atomic<int>> hits) {
  if (hits) ++*hits;
  co_return response;
}

// The timer stands for a server that accepts a request and then stays silent. as_tuple returns a
// cancelled wait as an error code instead of throwing it.
asio::awaitable<ServerResponse> neverAnswer() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::minutes(5));
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return ServerResponse::text(200, "");
}

// One HTTP server on 127.0.0.1 with its own io thread; routes are added before start().
class TestServer {
 public:
  // The work guard keeps io_.run() from returning while the server has nothing to do.
  TestServer() : work_(io_.get_executor()), server_(io_.get_executor()) {}
  // The thread has to be joined before the members go, since destroying a joinable std::thread
  // ends the program. stop() makes run() return even when a five-minute timer of neverAnswer is
  // still pending.
  ~TestServer() {
    server_.close();
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // Serves body on "/metrics" (or another path) with the given status; counts the requests.
  std::shared_ptr<std::atomic<int>> serve(const std::string& path, ServerResponse response) {
    // The counter is shared between the route and the caller, so it stays valid for whichever of
    // them lives longer.
    auto hits = std::make_shared<std::atomic<int>>(0);
    server_.route("GET", path, [response, hits](ServerRequest) { return answer(response, hits); });
    return hits;
  }
  void serveNothing(const std::string& path) {
    server_.route("GET", path, [](ServerRequest) { return neverAnswer(); });
  }

  std::string start() {
    // Port 0 lets the system pick a free port, so tests can run side by side. Listening starts
    // before the thread does, so a failure is thrown here and the returned port is already open.
    auto port = server_.listen("127.0.0.1", 0);
    if (!port) throw std::runtime_error(port.error().message());
    thread_ = std::thread([this] { io_.run(); });
    return std::to_string(*port);
  }

 private:
  // Declared first because the guard and the server take its executor; it is therefore destroyed
  // after them.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  core::HttpServer server_;
  std::thread thread_;
};

ServerResponse metricsPage(const std::string& body) { return ServerResponse::text(200, body); }

// A loopback port that is bound but not listening: connections are refused.
class RefusingPort {
 public:
  // The socket stays open for the lifetime of the object, which keeps the port reserved. As
  // listen() is not called, a connection attempt is refused at once instead of waiting for a
  // time-out.
  RefusingPort() : socket_(io_) {
    socket_.open(asio::ip::tcp::v4());
    socket_.bind({asio::ip::address_v4::loopback(), 0});
  }
  std::string port() const { return std::to_string(socket_.local_endpoint().port()); }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
};

// Each helper runs one coroutine of the probe to its end on the test thread, while the servers
// answer from their own threads.
class InferenceProbeTest : public ::testing::Test {
 protected:
  core::Result<KVMetrics> probe(const std::string& host_port) {
    return core::runBlocking(probe_.probeVLLMMetrics(ctx_, host_port));
  }
  KVMetrics fromInstances(std::vector<std::string> ports) {
    return core::runBlocking(probe_.kvMetricsFromInstances(ctx_, std::move(ports)));
  }
  core::Result<std::string> scrape(const std::string& url) {
    return core::runBlocking(probe_.scrapePrometheusMetrics(ctx_, url));
  }

  // Starts out unset, so a value in the environment of the person running the tests cannot change
  // the results.
  testing::ScopedEnv override_{std::string(kKvCacheHitRateEnv), std::nullopt};
  core::Context ctx_;
  InferenceProbe probe_;
};

TEST_F(InferenceProbeTest, PortFormsReachTheLoopbackServer) {
  TestServer server;
  auto hits = server.serve("/metrics",
                           metricsPage("kv_cache_hit_rate 0.42\nlmcache:local_cache_blocks 99\n"));
  auto port = server.start();
  // A bare port, one with blanks around it, one behind a colon, and the loopback address with and
  // without the scheme all have to mean the same server.
  const std::vector<std::string> forms = {port, " " + port + "\n", ":" + port, "127.0.0.1:" + port,
                                          "http://127.0.0.1:" + port};
  for (const auto& form : forms) {
    SCOPED_TRACE(form);
    auto kv = probe(form);
    ASSERT_TRUE(kv.has_value()) << kv.error().message();
    EXPECT_DOUBLE_EQ(kv->hit_rate, 42);
    EXPECT_EQ(kv->blocks_cached, 99);
  }
  // One request for each form: the server was really reached every time.
  EXPECT_EQ(hits->load(), static_cast<int>(forms.size()));
}

TEST_F(InferenceProbeTest, BadPortTextsAreRefusedBeforeDialling) {
  struct Case {
    std::string host_port;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "empty port"},
      {"  ", "empty port"},
      {"http://127.0.0.1:", "empty port"},
      {":", "empty port"},
      {"80@example.com", "invalid port \"80@example.com\""},
      {"localhost:8000", "invalid port \"localhost:8000\""},
      {"8000/other", "invalid port \"8000/other\""},
      {"0", "invalid port \"0\""},
      {"65536", "invalid port \"65536\""},
      {"::8000", "invalid port \":8000\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host_port);
    auto kv = probe(c.host_port);
    ASSERT_FALSE(kv.has_value());
    EXPECT_EQ(kv.error().code(), core::Errc::kInvalidArgument);
    EXPECT_EQ(kv.error().message(), c.message);
  }
}

// The two figures are maximised separately. Server a gives 40 percent and 100 blocks, server b 10
// percent and 500 blocks, so the result of 40 and 500 belongs to neither server. The 99 percent in
// the body of the 500 answer does not count.
TEST_F(InferenceProbeTest, LargestFiguresOfTheServersThatAnswered) {
  TestServer a;
  a.serve("/metrics", metricsPage("prefix_cache_hits 40\nprefix_cache_queries 100\n"
                                  "lmcache:local_cache_blocks 100\n"));
  TestServer b;
  b.serve("/metrics", metricsPage("kv_cache_hit_rate 0.1\ngpu_cache_usage_perc 0.05\n"));
  TestServer failing;
  failing.serve("/metrics", ServerResponse::text(500, "kv_cache_hit_rate 0.99\n"));
  auto port_a = a.start();
  auto port_b = b.start();
  auto port_failing = failing.start();
  RefusingPort refused;

  // The override is ignored once any server answered.
  override_.set("150");
  // Refused, malformed and failing entries stand before and between the good ones, so an error
  // must not end the loop.
  auto kv = fromInstances({refused.port(), port_a, "not-a-port", port_failing, port_b});
  EXPECT_DOUBLE_EQ(kv.hit_rate, 40);
  EXPECT_EQ(kv.blocks_cached, 500);
}

// The override replaces the hit rate only; the blocks stay 0. A list without entries counts as one
// where no server answered, and 150 is capped at 100.
TEST_F(InferenceProbeTest, OverrideOnlyWhenNoServerAnswered) {
  RefusingPort refused;
  override_.set("150");
  EXPECT_EQ(fromInstances({refused.port(), ""}), (KVMetrics{100, 0}));
  EXPECT_EQ(fromInstances({}), (KVMetrics{100, 0}));
  override_.set(std::nullopt);
  EXPECT_EQ(fromInstances({refused.port()}), (KVMetrics{0, 0}));

  // A server answering with a hit rate of 0 still wins over the override.
  TestServer idle;
  // The page has no cache metrics, so both figures are 0, but the server did answer.
  idle.serve("/metrics", metricsPage("vllm:num_requests_running 0\n"));
  auto port = idle.start();
  override_.set("150");
  EXPECT_EQ(fromInstances({refused.port(), port}), (KVMetrics{0, 0}));
}

TEST_F(InferenceProbeTest, StatusOtherThan200IsAnError) {
  TestServer server;
  server.serve("/metrics", ServerResponse::text(503, "kv_cache_hit_rate 0.5\n"));
  ServerResponse redirect;
  redirect.status = 302;
  redirect.headers = {{"Location", "/elsewhere"}};
  server.serve("/moved", redirect);
  auto elsewhere = server.serve("/elsewhere", metricsPage("kv_cache_hit_rate 0.5\n"));
  auto port = server.start();

  auto body = scrape("http://127.0.0.1:" + port + "/metrics");
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().code(), core::Errc::kHttpStatus);
  EXPECT_EQ(body.error().message(), "metrics scrape: HTTP 503");

  body = scrape("http://127.0.0.1:" + port + "/moved");
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().message(), "metrics scrape: HTTP 302");
  EXPECT_EQ(elsewhere->load(), 0);  // redirects are not followed

  // The probe hands on the error of the scrape unchanged and does not parse the body.
  auto kv = probe(port);
  ASSERT_FALSE(kv.has_value());
  EXPECT_EQ(kv.error().message(), "metrics scrape: HTTP 503");
}

TEST_F(InferenceProbeTest, BodyIsCutAtTwoMebibytes) {
  std::string page = "kv_cache_hit_rate 0.5\n";
  // Two characters, 1021 letters and the line end make 1024 bytes. The cut falls inside one of
  // these lines, so the shortened last line is still a comment.
  const std::string padding = "# " + std::string(1021, 'p') + "\n";  // 1 KiB comment lines
  while (page.size() < 3 * 1024 * 1024) page += padding;
  page += "kv_cache_hit_rate 0.9\n";  // beyond the cut: never seen
  TestServer server;
  server.serve("/metrics", metricsPage(page));
  auto port = server.start();

  auto body = scrape("http://127.0.0.1:" + port + "/metrics");
  ASSERT_TRUE(body.has_value()) << body.error().message();
  EXPECT_EQ(body->size(), kMaxMetricsBodyBytes);
  // The body is cut without an error and is an exact prefix of the page.
  EXPECT_EQ(*body, page.substr(0, kMaxMetricsBodyBytes));

  auto kv = probe(port);
  ASSERT_TRUE(kv.has_value()) << kv.error().message();
  // A later gauge replaces an earlier one, so reading the last line would have given 90.
  EXPECT_DOUBLE_EQ(kv->hit_rate, 50);
}

// No limit is set by the test, so the error has to come from the time-out of the probe itself.
TEST_F(InferenceProbeTest, StuckServerEndsWithTheTimeout) {
  TestServer server;
  server.serveNothing("/metrics");
  auto port = server.start();
  auto kv = probe(port);
  ASSERT_FALSE(kv.has_value());
  EXPECT_EQ(kv.error().code(), core::Errc::kDeadlineExceeded);
}

TEST_F(InferenceProbeTest, EndedContextStopsProbing) {
  TestServer server;
  auto hits = server.serve("/metrics", metricsPage("kv_cache_hit_rate 0.5\n"));
  auto port = server.start();
  auto ctx = ctx_.withCancel();
  ctx.cancel();
  override_.set("7");
  // No request goes out for either entry, so this counts as no server having answered, and the
  // override of 7 is used.
  auto kv = core::runBlocking(probe_.kvMetricsFromInstances(ctx, {port, port}));
  EXPECT_EQ(kv, (KVMetrics{7, 0}));
  EXPECT_EQ(hits->load(), 0);
}

}  // namespace
}  // namespace agent::telemetry
