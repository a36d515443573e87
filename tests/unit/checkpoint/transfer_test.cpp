/*
 * Exercises direct checkpoint transfer over loopback: a bundle is served, downloaded, probed with
 * hand-written requests and withdrawn again, and a scripted server hands the downloader answers it
 * must accept or refuse. The fixture turns an io_context on its own thread, so a test body can
 * block on a future while the serving coroutine runs there. Its serve() collects the stop function
 * of each successful offer, and TearDown calls them all before it waits for the task group and
 * stops the loop. Downloads run through core::runBlocking instead of the fixture's loop.
 */
#include "checkpoint/transfer.hpp"

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "checkpoint/uri.hpp"
#include "core/async.hpp"
#include "core/task_group.hpp"
#include "unit/checkpoint/test_support.hpp"

namespace agent::checkpoint {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::readFile;
using testing::ScriptedServer;
using testing::TempDir;
using testing::writeFile;

// One raw request on a new connection; the status code of the answer, or -1 when the
// connection was refused or broke.
int rawStatus(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  // Several tests take -1 from here as the sign that a listener is gone.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
    // "HTTP/1.1 " is 9 bytes and the status code 3, so little more than the first 12 bytes matter;
    // a 200 that carries the whole bundle is not read to its end.
    if (answer.size() > 12) break;
  }
  ::close(fd);
  // The length is tested first because substr(9, 3) needs those bytes: "HTTP/1.1 404 Not Found"
  // gives "404". A peer that closes without a full status line counts as broken.
  if (answer.size() < 12 || !answer.starts_with("HTTP/1.1 ")) return -1;
  return std::stoi(answer.substr(9, 3));
}

// Polls every 10 ms on the calling thread, so cond runs many times and must bear repetition.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the deadline catches a condition that came true during the final sleep;
  // with a limit of zero it is the only look.
  return cond();
}

class DirectTransfer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The loop needs a thread of its own because serve() blocks the test thread on work that runs
    // here.
    runner_ = std::thread([this] { io_.run(); });
    writeFile(dir_ / "bundle.tar.gz", bundle_);
  }
  void TearDown() override {
    // No task of a stopped server outlives it.
    for (auto& stop : stops_) stop();
    // The tasks need a running loop to finish, so this wait comes before the loop is stopped.
    // After it, stop() makes run() return even if handlers are left, and the join can complete.
    EXPECT_TRUE(tasks_.waitIdleBlocking(5s));
    work_.reset();
    io_.stop();
    runner_.join();
  }

  // Offers the fixture's bundle and blocks until the coroutine has a result, so it must not be
  // called from the loop's own thread. A register_port set by the test is kept; otherwise the port
  // goes into registry_. The task group is always the fixture's, which lets TearDown wait for it.
  core::Result<Served> serve(const std::string& job, ServeOptions o = {},
                             core::Context ctx = core::Context()) {
    o.tasks = &tasks_;
    if (!o.register_port) {
      o.register_port = [this](std::int64_t p) { return registry_.registerPort(p); };
    }
    auto fut = asio::co_spawn(io_, serveCheckpoint(ctx, (dir_ / "bundle.tar.gz").string(), job, o),
                              asio::use_future);
    auto served = fut.get();
    // A failed offer has no stop function to keep.
    if (served) stops_.push_back(served->stop);
    return served;
  }

  static int portOf(const std::string& url) {
    const auto colon = url.find(':', 7);
    return std::stoi(url.substr(colon + 1));
  }

  asio::io_context io_;
  // Keeps run() from returning while there is nothing to do. It is declared after io_, whose
  // executor it takes.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread runner_;
  core::TaskGroup tasks_{io_.get_executor(), "checkpoint-test"};
  netpolicy::RelayPortRegistry registry_;
  TempDir dir_;
  // The size is odd, so it is no multiple of a power-of-two buffer and the last block of a
  // transfer is a short one.
  const std::string bundle_ = testing::patternBytes(3 * 1024 * 1024 + 17, 3);
  std::vector<std::function<void()>> stops_;
};

TEST_F(DirectTransfer, TheBundleGoesToTheRightTokenAsOftenAsAsked) {
  auto served = serve("job-1");
  ASSERT_TRUE(served) << served.error().message();
  EXPECT_THAT(served->url, MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+/checkpoints/job-1/"
                                        "bundle\\.tar\\.gz\\?token=[0-9a-f]{32}"));
  const int port = portOf(served->url);
  EXPECT_EQ(registry_.registrations(port), 1u);

  // Two rounds show that a download does not use up the token.
  for (int i = 0; i < 2; ++i) {
    const fs::path out = dir_ / ("got" + std::to_string(i));
    auto got = core::runBlocking(
        downloadDirect(core::Context().withTimeout(30s), directUri(served->url), out.string()));
    ASSERT_TRUE(got) << got.error().message();
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 3 MiB.
    EXPECT_TRUE(readFile(out) == bundle_);
  }

  const std::string token = served->url.substr(served->url.find("token=") + 6);
  std::string upper = token;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string path = "/checkpoints/job-1/bundle.tar.gz";
  struct Case {
    std::string request;
    int status;
  };
  // Each row breaks one thing. A wrong method gives 405 and a wrong path 404 although the token is
  // right; a missing, upper-cased or shortened token gives 403. With the token given twice the
  // first value counts, hence 403 for "token=x&token=...", while an unrelated parameter before it
  // does no harm.
  const std::vector<Case> cases = {
      {"HEAD " + path + "?token=" + token + " HTTP/1.1\r\nHost: x\r\n\r\n", 405},
      {"POST " + path + "?token=" + token + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
       405},
      {"GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n", 403},
      {"GET " + path + "?token=" + upper + " HTTP/1.1\r\nHost: x\r\n\r\n", 403},
      {"GET " + path + "?token=" + token.substr(1) + " HTTP/1.1\r\nHost: x\r\n\r\n", 403},
      {"GET " + path + "?token=x&token=" + token + " HTTP/1.1\r\nHost: x\r\n\r\n", 403},
      {"GET " + path + "?a=1&token=" + token + " HTTP/1.1\r\nHost: x\r\n\r\n", 200},
      {"GET /checkpoints/job-2/bundle.tar.gz?token=" + token + " HTTP/1.1\r\nHost: x\r\n\r\n", 404},
      {"GET /?token=" + token + " HTTP/1.1\r\nHost: x\r\n\r\n", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(rawStatus(port, c.request), c.status);
  }

  // The offer still stands, but the file is gone: a valid request must now get 404, so the bundle
  // has to be looked up for each request and not just when the offer starts.
  fs::remove(dir_ / "bundle.tar.gz");
  EXPECT_EQ(rawStatus(port, "GET " + path + "?token=" + token + " HTTP/1.1\r\nHost: x\r\n\r\n"),
            404);
}

TEST_F(DirectTransfer, StopTheTimeToLiveAndTheContextEachEndTheOffer) {
  // Shared by all the cases, so the one that cancels it must stay last; a case after it would
  // start with a cancelled context.
  const core::Context agent = core::Context().withCancel();
  struct Case {
    std::string what;
    std::chrono::nanoseconds ttl;
    std::function<void(const Served&)> end;
  };
  // The stop case calls stop twice, as a repeated call must do no harm. A ttl of zero must not end
  // the offer at once, since the registration is still expected after serve() returns.
  const std::vector<Case> cases = {
      {"stop", 0ns,
       [](const Served& s) {
         s.stop();
         s.stop();
       }},
      {"ttl", 150ms, [](const Served&) {}},
      {"context", 0ns, [&agent](const Served&) { agent.cancel(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServeOptions o;
    o.ttl = c.ttl;
    auto served = serve("job-" + c.what, o, agent);
    ASSERT_TRUE(served) << served.error().message();
    const int port = portOf(served->url);
    ASSERT_EQ(registry_.registrations(port), 1u);
    c.end(*served);
    // The offer ends on the loop's thread, so both effects are polled for: the port leaves the
    // registry and connections get no more answer.
    EXPECT_TRUE(waitFor([&] { return registry_.registrations(port) == 0; }));
    EXPECT_TRUE(waitFor([&] { return rawStatus(port, "GET / HTTP/1.1\r\n\r\n") == -1; }));
  }
  EXPECT_TRUE(tasks_.waitIdleBlocking(5s));
}

TEST_F(DirectTransfer, SetUpErrorsLeaveNothingListening) {
  // Starts as an error with an empty text, so the message check below can only pass through the
  // assignment.
  auto no_path = core::Result<Served>(core::fail(core::Errc::kUnknown, ""));
  {
    // Spawned directly because serve() always passes the fixture's own bundle path.
    ServeOptions o;
    o.tasks = &tasks_;
    auto fut = asio::co_spawn(io_, serveCheckpoint(core::Context(), "", "j", o), asio::use_future);
    no_path = fut.get();
  }
  ASSERT_FALSE(no_path);
  EXPECT_EQ(no_path.error().message(), "bundle path is required");
  {
    ServeOptions o;
    o.tasks = &tasks_;
    // The test creates nothing at this path; the expected text is about the job ID, so that check
    // has to come before the file is looked at.
    auto fut = asio::co_spawn(io_, serveCheckpoint(core::Context(), "/x", "", o), asio::use_future);
    auto r = fut.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "job ID is required");
  }
  {
    ServeOptions o;
    o.tasks = &tasks_;
    auto fut =
        asio::co_spawn(io_, serveCheckpoint(core::Context(), (dir_ / "absent").string(), "j", o),
                       asio::use_future);
    auto r = fut.get();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), ::testing::StartsWith("bundle file: stat "));
  }
  int seen_port = 0;
  ServeOptions o;
  // Notes the port and then refuses it, which puts the failure after the port has been chosen. The
  // write happens on the loop's thread, and the future that serve() waits on orders it before the
  // reads below.
  o.register_port = [&seen_port](std::int64_t p) -> core::Result<netpolicy::RelayPortRelease> {
    seen_port = static_cast<int>(p);
    return core::fail(core::Errc::kTooLarge, "relay registry full");
  };
  auto refused = serve("j", o);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "relay registry full");
  // Without this check a callback that never ran would leave port 0, and the refused connection
  // below would prove nothing.
  ASSERT_GT(seen_port, 0);
  EXPECT_EQ(rawStatus(seen_port, "GET / HTTP/1.1\r\n\r\n"), -1);
}

TEST_F(DirectTransfer, TheUrlNamesThePublicHost) {
  ServeOptions o;
  // An address reserved for documentation; only the text of the URL is checked and nothing
  // connects to it.
  o.public_host = "203.0.113.9";
  o.token = "fixedtoken";
  auto served = serve("a.b_c-9", o);
  ASSERT_TRUE(served) << served.error().message();
  EXPECT_THAT(served->url, MatchesRegex("http://203\\.0\\.113\\.9:[0-9]+/checkpoints/a\\.b_c-9/"
                                        "bundle\\.tar\\.gz\\?token=fixedtoken"));
}

TEST(DirectDownload, OnlyAWholeTwoHundredIsKept) {
  struct Case {
    std::string what;
    std::string answer;
    std::string error;  // empty: success
  };
  // The chunked body is 3 + 2 bytes and has no Content-Length. The short answer closes after 90 of
  // 100 bytes. The last row announces 68719476737 bytes, one above the limit of 68719476736 (64
  // GiB), and sends two, so it must be refused on the header alone. A followed redirect would show
  // up as another error than HTTP 302.
  const std::vector<Case> cases = {
      {"plain", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", ""},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n", ""},
      {"redirect",
       "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/x\r\nContent-Length: 0\r\n\r\n",
       "download checkpoint: HTTP 302"},
      {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nno\n",
       "download checkpoint: HTTP 404"},
      {"short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(90, 'x'),
       "download checkpoint: size mismatch, expected 100 got 90"},
      {"too large", "HTTP/1.1 200 OK\r\nContent-Length: 68719476737\r\n\r\nxx",
       "download checkpoint: bundle exceeds 68719476736 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The handler reads c from the server's thread; the server is destroyed at the end of each
    // round, which joins that thread while c still exists.
    ScriptedServer server([&](const std::string&) { return c.answer; });
    TempDir dir;
    // The "restore" folder does not exist yet, so a successful download has to create it.
    const fs::path out = dir / "restore/bundle.tar.gz";
    auto got = core::runBlocking(downloadDirect(core::Context().withTimeout(30s),
                                                server.url("/b?token=secret"), out.string()));
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(readFile(out), "hello");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      // Holds for the short answer too, where 90 bytes of the body had already arrived.
      EXPECT_FALSE(fs::exists(out));
    }
    // The server records a request before it answers, so the count is settled once the answer has
    // been read.
    EXPECT_EQ(server.heads().size(), 1u);  // never a second request (no redirect followed)
  }
}

TEST(DirectDownload, ErrorsNeverCarryTheToken) {
  TempDir dir;
  auto got = core::runBlocking(
      downloadDirect(core::Context().withTimeout(30s),
                     directUri("http://127.0.0.1:1/checkpoints/j/bundle.tar.gz?token=topsecret"),
                     (dir / "b").string()));
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(),
              ::testing::StartsWith("download checkpoint: GET http://127.0.0.1:1/checkpoints/j/"));
  // Searches the whole message, since the token could also appear in the part after the path.
  EXPECT_EQ(got.error().message().find("topsecret"), std::string::npos);
  // Refused for its scheme before any connection is made, so the context needs no timeout.
  auto bad = core::runBlocking(downloadDirect(core::Context(), "ftp://h/x", (dir / "b").string()));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "not a direct/http URI: \"ftp://h/x\"");
}

}  // namespace
}  // namespace agent::checkpoint
