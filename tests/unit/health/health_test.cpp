// The loopback health, metrics and control endpoint: its documents, the shutdown request's
// checks, the listen address rule, and the routes over real loopback HTTP.

#include "health/health.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include "core/async.hpp"
#include "core/http_client.hpp"
#include "core/log.hpp"

namespace agent::health {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Captures the process logger's lines for one test.
class LogCapture {
 public:
  // The sink is shared by the whole process and the lambda keeps `this`, so a capture must outlive
  // the logging it watches and two captures must not overlap in one test.
  LogCapture() {
    core::log::setSink([this](std::string_view line) {
      // The lock lets a line logged on another thread, such as a fixture's io thread, be added
      // while the test thread is counting.
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // Puts an empty sink back before `lines_` and `mu_` are destroyed; otherwise a later log call
  // would reach a dead object.
  ~LogCapture() { core::log::setSink({}); }
  // Counts the lines that hold both the message and `part`. The default empty `part` is found in
  // every line, so it filters nothing.
  int count(std::string_view msg, std::string_view part = "") {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_) {
      // The closing quote is part of the search, so a longer message that merely begins with `msg`
      // is not counted.
      if (l.find("msg=\"" + std::string(msg) + "\"") != std::string::npos &&
          l.find(part) != std::string::npos) {
        ++n;
      }
    }
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

client::Snapshot sampleSnapshot() {
  client::Snapshot s;
  // 1704164645 seconds after the epoch is 2024-01-02T03:04:05Z, the text the document test expects
  // for `timestamp`.
  s.timestamp = client::SystemTime(std::chrono::seconds(1704164645));
  s.host_cpu_util_pct = 12.5;
  s.host_ram_total_mb = 32768;
  s.host_ram_used_mb = 4096;
  s.shareable_ram_mb = 16384;
  s.shareable_cpu_cores = 1.8;
  // Holds `<`, `>` and `&`, so one value exercises each of the escapes the health document test
  // looks for.
  s.preemption_reason = "a<b>&c";
  return s;
}

// A Boost.JSON object iterates in insertion order, so for a parsed document this gives the keys in
// the order they were written. The tests rely on that to check ordering.
std::vector<std::string> keysOf(const json::object& o) {
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  return keys;
}

// Compares the entire text rather than parsed values, which pins key order, the absence of spaces,
// the null for missing resources and the final newline.
TEST(HealthDocument, BeforeTheFirstCycle) {
  Stats stats;
  EXPECT_EQ(healthDocument(stats, "1.2.3"),
            "{\"resources\":null,\"stats\":{\"jobs_running\":0,\"last_heartbeat_unix\":0,"
            "\"relay_pending\":0},\"status\":\"ok\",\"version\":\"1.2.3\"}\n");
}

TEST(HealthDocument, SortedKeysSnapshotAndHtmlSafeTexts) {
  Stats stats;
  stats.setJobsRunning(2);
  stats.setLastHeartbeat(1704164645);
  stats.storeResources(sampleSnapshot());
  const std::string doc = healthDocument(stats, "v<1>&2");

  ASSERT_FALSE(doc.empty());
  EXPECT_EQ(doc.back(), '\n');
  // The first newline must also be the last character, so no value may bring in a raw line break
  // of its own.
  EXPECT_EQ(doc.find('\n'), doc.size() - 1);  // one line
  // No raw HTML specials anywhere: they travel as JSON escapes.
  EXPECT_EQ(doc.find_first_of("<>&"), std::string::npos) << doc;
  EXPECT_NE(doc.find("\"version\":\"v\\u003c1\\u003e\\u00262\""), std::string::npos) << doc;
  EXPECT_NE(doc.find("\"preemption_reason\":\"a\\u003cb\\u003e\\u0026c\""), std::string::npos)
      << doc;

  const json::object o = json::parse(doc).as_object();
  EXPECT_EQ(keysOf(o), (std::vector<std::string>{"resources", "stats", "status", "version"}));
  const json::object& st = o.at("stats").as_object();
  EXPECT_EQ(keysOf(st),
            (std::vector<std::string>{"jobs_running", "last_heartbeat_unix", "relay_pending"}));
  EXPECT_EQ(st.at("jobs_running"), 2);
  EXPECT_EQ(st.at("last_heartbeat_unix"), 1704164645);
  EXPECT_EQ(st.at("relay_pending"), 0);
  EXPECT_EQ(o.at("status"), "ok");
  EXPECT_EQ(o.at("version"), "v<1>&2");

  // The snapshot keeps its record order and values.
  const json::object& res = o.at("resources").as_object();
  const auto keys = keysOf(res);
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ(keys.front(), "timestamp");
  EXPECT_EQ(keys.back(), "preemption_reason");
  EXPECT_EQ(res.at("timestamp"), "2024-01-02T03:04:05Z");
  EXPECT_EQ(res.at("host_cpu_util_pct"), 12.5);
  EXPECT_EQ(res.at("shareable_ram_mb"), 16384);
  // 1.8 has no exact binary form; equality holds only if the written digits read back as the same
  // double.
  EXPECT_EQ(res.at("shareable_cpu_cores"), 1.8);
  EXPECT_EQ(res.at("preemption_reason"), "a<b>&c");
}

TEST(HealthStats, SnapshotIsACopyAndTouchStoresNow) {
  Stats stats;
  EXPECT_EQ(stats.latestResources(), nullptr);
  client::Snapshot s = sampleSnapshot();
  stats.storeResources(s);
  // Changes the caller's snapshot after it was stored. The stored one must still read 4096, so
  // later edits by the caller cannot reach a reader.
  s.host_ram_used_mb = 1;
  auto stored = stats.latestResources();
  // Must stop the test here, because the next line dereferences the pointer.
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->host_ram_used_mb, 4096);

  // The heartbeat is checked against clock readings taken just before and after it. Whole seconds
  // are compared, so all three values are often equal and both bounds have to be inclusive.
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  stats.touchHeartbeat();
  const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  EXPECT_GE(stats.lastHeartbeat(), before);
  EXPECT_LE(stats.lastHeartbeat(), after);

  // By now resources, heartbeat and job count all hold something, so the checks after `reset()`
  // prove that each of them is cleared.
  stats.setJobsRunning(3);
  stats.reset();
  EXPECT_EQ(stats.latestResources(), nullptr);
  EXPECT_EQ(stats.jobsRunning(), 0);
  EXPECT_EQ(stats.lastHeartbeat(), 0);
}

// Full equality fixes three lines per metric, in order, and shows that the pending figure is
// written as 0 rather than left out when nothing was set.
TEST(MetricsPage, ExactlySixLines) {
  Stats stats;
  stats.setJobsRunning(2);
  EXPECT_EQ(metricsPage(stats),
            "# HELP orvane_jobs_running Active tenant jobs\n"
            "# TYPE orvane_jobs_running gauge\n"
            "orvane_jobs_running 2\n"
            "# HELP orvane_relay_pending Relay jobs pending\n"
            "# TYPE orvane_relay_pending gauge\n"
            "orvane_relay_pending 0\n");
}

TEST(ShutdownAuthorization, BearerOrBareTokenOnly) {
  struct Case {
    std::string token;
    std::optional<std::string> header;
    bool ok;
  };
  // The near misses in the table are one character shorter and one longer than this token, so a
  // comparison that stops at the shorter length would be caught.
  const std::string key = "hk-secret";
  // The prefix is `Bearer` plus a space, seven characters, and is removed once from the front. A
  // doubled `Bearer hk-secretBearer hk-secret` therefore leaves a remainder that is not the token,
  // while the six-character header `Bearer` is compared whole and can itself be a token.
  const std::vector<Case> cases = {
      {key, "Bearer hk-secret", true},
      {key, "hk-secret", true},
      {key, "  hk-secret\t", true},         // trimmed
      {key, "Bearer   hk-secret  ", true},  // "Bearer " dropped, then trimmed
      {key, "bearer hk-secret", false},     // the prefix is case-sensitive
      {key, "BEARER hk-secret", false},
      {key, "Basic hk-secret", false},
      {key, "Bearer hk-secre", false},
      {key, "Bearer hk-secret2", false},
      {key, "Bearer hk-secretBearer hk-secret", false},
      {key, "Bearer", false},
      {key, "", false},
      {key, std::nullopt, false},
      {"", std::nullopt, false},  // no host key: nothing matches
      {"", "", false},
      {"", "Bearer ", false},
      {"Bearer", "Bearer", true},  // six characters: no prefix to drop
  };
  for (const auto& c : cases) {
    // Shows an absent header differently from an empty one, since the table has both and they
    // would otherwise look alike in a failure.
    SCOPED_TRACE("token=\"" + c.token +
                 "\" header=" + (c.header ? "\"" + *c.header + "\"" : std::string("<absent>")));
    EXPECT_EQ(shutdownAuthorized(c.token, c.header), c.ok);
  }
}

TEST(HealthListenAddress, OnlyLoopbackAddressesAreUsed) {
  struct Case {
    std::string configured;
    std::string effective;
    bool warned;
  };
  // Blank settings fall back to the default silently, while a refused address falls back with a
  // warning. `127.0.0.1.example.com:80` shows that starting with a loopback address is not enough,
  // and 70000 lies above the highest port, 65535.
  const std::vector<Case> cases = {
      {"", kDefaultAddr, false},
      {"   ", kDefaultAddr, false},
      {"127.0.0.1:9000", "127.0.0.1:9000", false},
      {" 127.0.0.2:9000 ", "127.0.0.2:9000", false},
      {"localhost:9000", "localhost:9000", false},
      {"[::1]:9000", "[::1]:9000", false},
      {"0.0.0.0:9000", kDefaultAddr, true},
      {":9000", kDefaultAddr, true},
      {"192.168.1.5:9000", kDefaultAddr, true},
      {"[::]:9000", kDefaultAddr, true},
      {"example.com:80", kDefaultAddr, true},
      {"127.0.0.1.example.com:80", kDefaultAddr, true},
      {"127.0.0.1", kDefaultAddr, true},  // no port
      {"127.0.0.1:http", kDefaultAddr, true},
      {"127.0.0.1:70000", kDefaultAddr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.configured + "\"");
    // Made anew for each case, so the count below covers this address alone and not the warnings
    // of earlier rows.
    LogCapture logs;
    EXPECT_EQ(effectiveListenAddress(c.configured), c.effective);
    EXPECT_EQ(logs.count("health address is not a loopback address; using the default"),
              c.warned ? 1 : 0);
  }
}

TEST(HealthHostHeader, LoopbackNamesOnly) {
  struct Case {
    std::string host;
    bool loopback;
  };
  // The port is optional, but a colon must be followed by a valid one. Names match without regard
  // to case, and the written-out form of `::1` is accepted, so the address is understood and not
  // just compared as text. The IPv4-mapped form, the short `127.1` and an unbracketed `::1` are
  // all refused.
  const std::vector<Case> cases = {
      {"127.0.0.1", true},
      {"127.0.0.1:8765", true},
      {"127.0.0.2:9000", true},
      {"localhost", true},
      {"localhost:8765", true},
      {"LocalHost:8765", true},
      {"[::1]", true},
      {"[::1]:8765", true},
      {"[0:0:0:0:0:0:0:1]:8765", true},
      // Rebound DNS names and everything else.
      {"evil.example", false},
      {"evil.example:8765", false},
      {"localhost.evil.example:8765", false},
      {"127.0.0.1.nip.io:8765", false},
      {"localhost.", false},
      {"192.168.1.5:8765", false},
      {"0.0.0.0:8765", false},
      {"[::]:8765", false},
      {"[::ffff:127.0.0.1]:8765", false},
      {"::1", false},
      {"[::1", false},
      {"[::1]8765", false},
      {"127.0.0.1:", false},
      {"127.0.0.1:http", false},
      {"127.0.0.1:70000", false},
      {"127.1:8765", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.host + "\"");
    EXPECT_EQ(isLoopbackHostHeader(c.host), c.loopback);
  }
}

// What a raw HTTP exchange returned: the status code and the body (after the blank line).
struct RawAnswer {
  // Stays 0 unless a full status line arrives, so tests can tell a connection closed without an
  // answer from any HTTP reply.
  int status = 0;
  std::string body;
};

// Sends `request` as it is on a fresh connection and reads until the server closes (at most
// 5 s); status 0 when nothing came back.
RawAnswer rawExchange(unsigned short port, const std::string& request) {
  // This context is never run. It exists only because the socket needs one; the calls below block
  // on the test thread.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket sock(io);
  // This overload throws when the connection fails, so status 0 means that the server accepted the
  // connection but gave no readable answer.
  sock.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  // Five seconds and zero microseconds; without a limit, a server that never closes would hang the
  // test.
  timeval tv{5, 0};
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  boost::system::error_code ec;
  boost::asio::write(sock, boost::asio::buffer(request), ec);  // may fail: the server may close
  // Plain recv: it honours the receive time-out (Asio's blocking read would poll on).
  std::string data;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::recv(sock.native_handle(), chunk, sizeof(chunk), 0);
    // Zero means the server closed the connection and a negative value a time-out or error. Either
    // way, the bytes already received are kept and parsed.
    if (n <= 0) break;
    data.append(chunk, static_cast<std::size_t>(n));
  }
  RawAnswer out;
  // `HTTP/1.1 ` takes 9 characters and the code the next three, so `HTTP/1.1 200` needs at least
  // 12. The length check keeps a cut-off line away from `std::stoi`.
  if (data.starts_with("HTTP/1.1 ") && data.size() >= 12) out.status = std::stoi(data.substr(9, 3));
  auto blank = data.find("\r\n\r\n");
  // Skips the four characters of the blank-line separator. Without a separator the body stays
  // empty.
  if (blank != std::string::npos) out.body = data.substr(blank + 4);
  return out;
}

// An endpoint on 127.0.0.1 (port chosen by the system) served by its own io thread, and a
// plain HTTP client for the test thread.
class EndpointTest : public ::testing::Test {
 protected:
  // The work guard is in place before the thread starts, so `run()` does not return at once for
  // lack of work while no endpoint exists yet.
  EndpointTest() : work_(io_.get_executor()) {
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EndpointTest() override {
    // The endpoints go first, while the io thread still runs and `stats_` is still alive. Only
    // then are the guard released, the loop stopped and the thread joined.
    endpoints_.clear();
    work_.reset();
    io_.stop();
    // Joining is required: destroying a `std::thread` that is still joinable ends the process.
    thread_.join();
  }

  // Starts an endpoint; its shutdown function counts calls (none when with_shutdown is false).
  Endpoint& start(std::string token, std::string version = " 1.2.3 ", bool with_shutdown = true) {
    // Stays empty when `with_shutdown` is false, which is how a test gets an endpoint with nothing
    // to call.
    std::function<void()> shutdown;
    if (with_shutdown) shutdown = [this] { ++shutdowns_; };
    // Each endpoint gets its own strand on the shared context. The vector holds pointers, so a
    // returned reference stays valid when more endpoints are added. Nothing listens until
    // `listen()` is called.
    endpoints_.push_back(std::make_unique<Endpoint>(boost::asio::make_strand(io_), std::move(token),
                                                    std::move(version), std::move(shutdown),
                                                    stats_));
    return *endpoints_.back();
  }
  // Port 0 asks the system for a free port, and the real one is returned for building URLs. On
  // failure the expectation is recorded and 0 comes back.
  unsigned short listen(Endpoint& e, const std::string& addr = "127.0.0.1:0") {
    auto port = e.listen(addr);
    EXPECT_TRUE(port.has_value()) << (port ? "" : port.error().message());
    return port.value_or(0);
  }

  core::HttpResponse call(unsigned short port, std::string method, std::string path,
                          std::optional<std::string> authorization = std::nullopt) {
    core::HttpRequest req;
    req.method = std::move(method);
    req.url = "http://127.0.0.1:" + std::to_string(port) + path;
    if (authorization) req.headers.emplace_back("Authorization", *authorization);
    if (req.method == "POST") req.body = "";
    // Blocks the test thread until the answer is there, while the fixture's own thread serves the
    // endpoint.
    auto resp = core::runBlocking(client_.request(ctx_, std::move(req)));
    EXPECT_TRUE(resp.has_value()) << (resp ? "" : resp.error().message());
    // A failed request has already been reported above; the default response lets the caller carry
    // on with its checks.
    return resp.value_or(core::HttpResponse{});
  }

  // Waits (at most 5 s) until the shutdown function ran `n` times.
  bool waitShutdowns(int n) {
    // The steady clock keeps the limit at five seconds even if the system time is changed during
    // the wait.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (shutdowns_.load() < n) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // Declaration order matters: the guard is built from this context, and members are destroyed in
  // reverse, so the context goes after everything that uses it.
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
  Stats stats_;
  std::vector<std::unique_ptr<Endpoint>> endpoints_;
  // Atomic because the shutdown function can run on the io thread while the test thread polls the
  // value.
  std::atomic<int> shutdowns_{0};
  core::HttpClient client_{[] {
    core::HttpClientOptions o;
    o.timeout = 5s;
    // A proxy taken from the environment could divert the loopback requests, and following
    // redirects would hide the endpoint's own status code, so both are switched off.
    o.use_env_proxy = false;
    o.redirects = core::RedirectPolicy::kNone;
    return o;
  }()};
  core::Context ctx_;
};

TEST_F(EndpointTest, HealthAndMetricsRoutes) {
  LogCapture logs;
  stats_.setJobsRunning(2);
  // The capture above has to exist before this call, because the line it looks for is logged while
  // listening starts.
  const unsigned short port = listen(start("hk"));
  EXPECT_EQ(logs.count("agent health listening", "addr=127.0.0.1:" + std::to_string(port)), 1);

  for (const char* method : {"GET", "POST", "HEAD"}) {
    SCOPED_TRACE(method);
    auto health = call(port, method, "/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.header("Content-Type"), "application/json");
    // An answer to HEAD carries no body, so only the status and content type are compared for it.
    if (std::string(method) != "HEAD") {
      EXPECT_EQ(health.body, healthDocument(stats_, "1.2.3"));  // version trimmed
    }
  }
  auto doc = json::parse(call(port, "GET", "/health").body).as_object();
  EXPECT_EQ(doc.at("resources"), nullptr);
  EXPECT_EQ(doc.at("stats").at("last_heartbeat_unix"), 0);
  EXPECT_EQ(doc.at("stats").at("jobs_running"), 2);

  // Stored while the endpoint is already serving; the next request must show it, so the document
  // is built from the current figures and not fixed at the start.
  stats_.storeResources(sampleSnapshot());
  doc = json::parse(call(port, "GET", "/health").body).as_object();
  EXPECT_EQ(doc.at("resources").at("host_ram_total_mb"), 32768);

  auto metrics = call(port, "GET", "/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.header("Content-Type"), "text/plain; version=0.0.4");
  EXPECT_EQ(metrics.body, metricsPage(stats_));
  // The leading newline ties the match to the start of a line, so the HELP and TYPE lines, which
  // also name the metric, cannot satisfy it.
  EXPECT_NE(metrics.body.find("\norvane_jobs_running 2\n"), std::string::npos);

  // One extra letter or a trailing slash is enough for 404: the paths are matched exactly.
  EXPECT_EQ(call(port, "GET", "/healthz").status, 404);
  EXPECT_EQ(call(port, "GET", "/control/shutdown/").status, 404);
}

TEST_F(EndpointTest, ShutdownRequests) {
  const std::string key = "hk-0123456789abcdef";
  const unsigned short port = listen(start(key));
  struct Case {
    const char* name;
    const char* method;
    std::optional<std::string> authorization;
    int status;
    std::string body;
  };
  // The GET and PUT rows carry the right key, so their 405 can only come from the method. The
  // wrong key differs from the real one just in the case of its last letter.
  const std::vector<Case> cases = {
      {"GET with the right token", "GET", "Bearer " + key, 405, "method not allowed\n"},
      {"PUT with the right token", "PUT", key, 405, "method not allowed\n"},
      {"lower-case bearer", "POST", "bearer " + key, 401, "unauthorized\n"},
      {"no header", "POST", std::nullopt, 401, "unauthorized\n"},
      {"wrong key", "POST", "Bearer hk-0123456789abcdeF", 401, "unauthorized\n"},
      {"Bearer and the key", "POST", "Bearer " + key, 202, ""},
      {"the bare key", "POST", key, 202, ""},
  };
  int expected_shutdowns = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = call(port, c.method, "/control/shutdown", c.authorization);
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.body, c.body);
    if (c.status == 202) {
      ++expected_shutdowns;
      // The function may run after the 202 has been read, so the test waits for it before
      // comparing the count.
      EXPECT_TRUE(waitShutdowns(expected_shutdowns));
    }
    // Checked after each row, so a refused request that still triggered a shutdown is pinned to
    // the row that caused it.
    EXPECT_EQ(shutdowns_.load(), expected_shutdowns);
  }
}

TEST_F(EndpointTest, ShutdownRefusedWithoutHostKeyOrWithoutShutdownFunction) {
  const unsigned short no_key = listen(start(""));
  for (std::optional<std::string> auth :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("Bearer ")}) {
    auto resp = call(no_key, "POST", "/control/shutdown", auth);
    EXPECT_EQ(resp.status, 401);
    EXPECT_EQ(resp.body, "unauthorized\n");
  }

  // The key is right here, so 503 is the answer to a permitted request that has no function to
  // run.
  const unsigned short no_fn = listen(start("hk", "1", /*with_shutdown=*/false));
  auto resp = call(no_fn, "POST", "/control/shutdown", std::string("Bearer hk"));
  EXPECT_EQ(resp.status, 503);
  EXPECT_EQ(resp.body, "shutdown unavailable\n");
  // Authentication comes first.
  resp = call(no_fn, "POST", "/control/shutdown", std::string("Bearer nope"));
  EXPECT_EQ(resp.status, 401);
  EXPECT_EQ(shutdowns_.load(), 0);
}

TEST_F(EndpointTest, BusyAddressFailsAndTheFirstServerKeepsServing) {
  const unsigned short port = listen(start("hk"));
  // Created after the first endpoint is up, so the expected zero `agent health listening` lines
  // concern the second one only.
  LogCapture logs;
  // The port is taken by the first endpoint, which is still listening, so the bind fails and the
  // error is returned to the caller.
  auto second = start("hk").listen("127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(logs.count("health server stopped", "error="), 1);
  EXPECT_EQ(logs.count("agent health listening"), 0);
  EXPECT_EQ(call(port, "GET", "/health").status, 200);
}

TEST_F(EndpointTest, CloseStopsServing) {
  Endpoint& e = start("hk");
  const unsigned short port = listen(e);
  EXPECT_EQ(call(port, "GET", "/metrics").status, 200);
  e.close();
  // Built by hand because `call()` treats a failed request as a test failure, and here failure is
  // what is wanted.
  core::HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/metrics";
  auto resp = core::runBlocking(client_.request(ctx_, std::move(req)));
  EXPECT_FALSE(resp.has_value());
}

TEST_F(EndpointTest, OnlyLoopbackHostHeadersAreServed) {
  // The hostile shutdown row carries this correct key, so only the Host check stands between it
  // and a shutdown.
  const std::string key = "hk-0123456789abcdef";
  stats_.setJobsRunning(3);
  const unsigned short port = listen(start(key));
  const std::string p = std::to_string(port);
  struct Case {
    std::string request_line;
    std::string headers;  // each ending in CRLF
    int status;
    std::string body;
  };
  const std::string shutdown = "POST /control/shutdown HTTP/1.1";
  const std::string auth = "Authorization: Bearer " + key + "\r\nContent-Length: 0\r\n";
  // An unknown path answers 404 for a loopback Host but 403 for a foreign one, which places the
  // Host check before routing. A loopback name in an absolute request target does not make up for
  // a foreign Host. The expected pages are built here, so the figures must not change during the
  // loop.
  const std::vector<Case> cases = {
      // Loopback names, with or without the port: served as before.
      {"GET /metrics HTTP/1.1", "Host: 127.0.0.1:" + p + "\r\n", 200, metricsPage(stats_)},
      {"GET /metrics HTTP/1.1", "Host: localhost\r\n", 200, metricsPage(stats_)},
      {"GET /metrics HTTP/1.1", "Host: [::1]:" + p + "\r\n", 200, metricsPage(stats_)},
      {"GET /health HTTP/1.1", "Host: LOCALHOST:" + p + "\r\n", 200,
       healthDocument(stats_, "1.2.3")},
      {"GET /nope HTTP/1.1", "Host: localhost:" + p + "\r\n", 404, "404 page not found\n"},
      // A page that rebound its own name to 127.0.0.1 reads nothing and shuts nothing down.
      {"GET /health HTTP/1.1", "Host: evil.example:" + p + "\r\n", 403, "host not allowed\n"},
      {"GET /metrics HTTP/1.1", "Host: evil.example\r\n", 403, "host not allowed\n"},
      {"GET /nope HTTP/1.1", "Host: evil.example\r\n", 403, "host not allowed\n"},
      {shutdown, "Host: evil.example:" + p + "\r\n" + auth, 403, "host not allowed\n"},
      {"GET http://127.0.0.1/health HTTP/1.1", "Host: evil.example\r\n", 403, "host not allowed\n"},
      // No Host, an empty one, or two of them.
      {"GET /health HTTP/1.1", "", 400, "missing or repeated Host header\n"},
      {"GET /health HTTP/1.0", "", 400, "missing or repeated Host header\n"},
      {"GET /health HTTP/1.1", "Host:\r\n", 400, "missing or repeated Host header\n"},
      {"GET /health HTTP/1.1", "Host: localhost\r\nHost: evil.example\r\n", 400,
       "missing or repeated Host header\n"},
      {shutdown, auth, 400, "missing or repeated Host header\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request_line + " | " + c.headers);
    // `Connection: close` makes the server end the exchange, so reading stops at once and not at
    // the time-out. For the HTTP/1.0 row a status is found only if the reply itself says
    // `HTTP/1.1`.
    auto answer =
        rawExchange(port, c.request_line + "\r\n" + c.headers + "Connection: close\r\n\r\n");
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
  }
  EXPECT_EQ(shutdowns_.load(), 0);

  // The same shutdown request with a loopback Host goes through.
  auto accepted = rawExchange(
      port, shutdown + "\r\nHost: 127.0.0.1:" + p + "\r\n" + auth + "Connection: close\r\n\r\n");
  EXPECT_EQ(accepted.status, 202);
  EXPECT_TRUE(waitShutdowns(1));
}

TEST_F(EndpointTest, ConnectionsPastTheCapAreClosedUnanswered) {
  const unsigned short port = listen(start("hk"));
  const std::string request =
      "GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  // Declared before the sockets so that it is destroyed after them.
  boost::asio::io_context io;
  std::vector<boost::asio::ip::tcp::socket> held;
  // Fills every slot with connections that send nothing; they stay open because the vector owns
  // the sockets.
  for (std::size_t i = 0; i < kMaxConnections; ++i) {
    held.emplace_back(io);
    held.back().connect({boost::asio::ip::make_address("127.0.0.1"), port});
  }
  // Accepted in order after the held ones: closed without an answer.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rawExchange(port, request).status, 0);

  // A held connection is served; once it has closed, its slot takes a new connection.
  boost::asio::write(held[0], boost::asio::buffer(request));
  timeval tv{5, 0};
  ::setsockopt(held[0].native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::string answer;
  char chunk[4096];
  // Reads until the server closes, as the request asked. The receive time-out set above ends the
  // loop if that never happens.
  for (ssize_t n; (n = ::recv(held[0].native_handle(), chunk, sizeof(chunk), 0)) > 0;) {
    answer.append(chunk, static_cast<std::size_t>(n));
  }
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  int status = 0;
  // The client can see the close before the server has given the slot back, so attempts that come
  // back with status 0 are repeated until the deadline.
  while (status != 200 && std::chrono::steady_clock::now() < deadline) {
    status = rawExchange(port, request).status;
    if (status != 200) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(status, 200);
}

}  // namespace
}  // namespace agent::health
