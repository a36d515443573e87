// waitLocalHttp against real loopback servers: which answers count as up, and how waiting
// ends.

#include "terminal/local_http.hpp"

#include <gtest/gtest.h>

#include "core/async.hpp"
#include "unit/terminal/test_support.hpp"

namespace agent::terminal {
namespace {

using namespace std::chrono_literals;
using testing::LocalServer;

// Short values keep these tests quick; the 502 test needs room for at least two requests inside
// its 400ms wait.
constexpr LocalHttpTimings kFast{500ms, 50ms};

// 503 until the `up`th request.
boost::asio::awaitable<core::ServerResponse> answerAfter(int n, int up) {
  // n counts from 1, so with up = 3 requests 1 and 2 get 503 and request 3 gets 200.
  co_return core::ServerResponse::text(n < up ? 503 : 200, "");
}

core::Result<void> wait(const std::string& address, std::chrono::milliseconds max_wait,
                        core::Context ctx = core::Context()) {
  return core::runBlocking(waitLocalHttp(ctx, address, max_wait, kFast));
}

TEST(WaitLocalHttp, AnyAnswerBelow500IsUp) {
  LocalServer server;
  server.serve("/ok", 200, "ok");
  server.serve("/teapot", 418, "no");
  ASSERT_NE(server.start(), 0);
  // No route answers 404: the service is up.
  EXPECT_TRUE(wait(server.url("/missing"), 2s));
  EXPECT_TRUE(wait(server.url("/teapot"), 2s));
  // Without a scheme, http:// is put in front.
  EXPECT_TRUE(wait("127.0.0.1:" + std::to_string(server.port()) + "/ok", 2s));
}

TEST(WaitLocalHttp, ServerErrorsAreDownUntilTheWaitEnds) {
  std::atomic<int> hits{0};
  LocalServer server;
  server.serve("/bad", 502, "bad gateway", &hits);
  ASSERT_NE(server.start(), 0);
  // When the wait runs out after real answers, the error carries the HTTP status, not "timeout".
  auto r = wait(server.url("/bad"), 400ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "HTTP 502");
  EXPECT_GE(hits.load(), 2);  // it kept trying
}

TEST(WaitLocalHttp, ComesUpWhileWaiting) {
  std::atomic<int> hits{0};
  LocalServer server;
  // The counter is raised before the call, so the first request passes n = 1. The handler holds
  // hits by reference, which is why hits is declared before the server and outlives it.
  server.server().route("GET", "/",
                        [&hits](core::ServerRequest) { return answerAfter(++hits, 3); });
  ASSERT_NE(server.start(), 0);
  EXPECT_TRUE(wait(server.url("/"), 5s));
  // Exactly three: waiting stops at the first good answer.
  EXPECT_EQ(hits.load(), 3);
}

TEST(WaitLocalHttp, NothingListeningGivesTheConnectError) {
  // The port comes from a server destroyed at the end of the inner block, so the number was usable
  // a moment ago but should now refuse connections.
  unsigned short port = 0;
  {
    LocalServer server;
    port = server.start();
  }
  auto r = wait("127.0.0.1:" + std::to_string(port) + "/", 300ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), core::Errc::kIo) << r.error().message();
}

TEST(WaitLocalHttp, NoAttemptIsATimeoutAndCancellationWins) {
  // With a zero wait no connection is tried, so there is no connect error to report.
  auto none = wait("127.0.0.1:1/", 0ms);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "timeout");

  // The context is cancelled before the call, so the result must be kCancelled although 5s of
  // waiting remain.
  const core::Context cancelled = core::Context().withCancel();
  cancelled.cancel();
  auto r = wait("127.0.0.1:1/", 5s, cancelled);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), core::Errc::kCancelled);
}

}  // namespace
}  // namespace agent::terminal
