// The long-poll client against a fake platform API and scripted local services.

#include "relay/long_poll.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/encoding.hpp"
#include "support.hpp"

namespace agent::relay {
namespace {

using namespace std::chrono_literals;
using testing::FakeRelayApi;
using testing::httpResponse;
using testing::IoRunner;
using testing::PortGrant;
using testing::RawBehaviour;
using testing::RawHttpServer;

// A plain GET without headers or body. The port is text, as in the job itself, so tests can pass
// empty or malformed ones.
PendingJob job(std::string local_port, std::string path = "/") {
  PendingJob j;
  j.id = "job-1";
  j.local_port = std::move(local_port);
  j.method = "GET";
  j.path = std::move(path);
  return j;
}

// Most tests skip the polling loop: serve() runs one job to its end and returns the completion the
// client posted to the fake API.
class LongPollTest : public ::testing::Test {
 protected:
  // Expects exactly one completion in the fixture's API, so a test can use it once; further jobs
  // need a FakeRelayApi of their own.
  CompletePayload serve(PendingJob j) {
    io.run(client.handleJob(core::Context::background(), std::move(j)));
    auto all = api.completions();
    EXPECT_EQ(all.size(), 1U);
    // A failed check above does not stop the function, so an empty list must not reach back().
    return all.empty() ? CompletePayload{} : all.back();
  }

  IoRunner io;
  FakeRelayApi api;
  // The last argument is the policy check that can block relaying; left empty, it blocks nothing.
  Client client{&api, core::log::Logger(), {}};
};

TEST_F(LongPollTest, RefusedJobsAreCompletedWithTheirStatusAndError) {
  const std::uint16_t closed_port = testing::unusedPort();
  // With the grant the port passes the policy, so the bad body case gets as far as its body, and
  // the last job as far as the connect.
  PortGrant grant(closed_port);
  struct Case {
    std::string name;
    PendingJob job;
    bool blocked;
    std::int64_t status;
    std::string error;
  };
  PendingJob bad_body = job(std::to_string(closed_port));
  bad_body.body_b64 = "not base64!";
  // The cases show the order of the checks: block, missing port, port policy, then path. Errors
  // quote port and path exactly as sent, spaces included.
  const std::vector<Case> cases = {
      {"blocked wins over a missing port", job(""), true, 503, "relay blocked by policy"},
      {"missing port", job(""), false, 502, "missing local_port"},
      {"not a number", job("80a"), false, 403, "local_port \"80a\" not allowed"},
      {"port outside the policy", job(" 80 "), false, 403, "local_port \" 80 \" not allowed"},
      {"bad path", job("8000", "/a b"), false, 400, "invalid relay path \"/a b\""},
      {"bad body", bad_body, false, 502, "invalid body_b64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh API for each case keeps the completion count at one.
    FakeRelayApi local_api;
    Client cl(&local_api, core::log::Logger(), [&c] { return c.blocked; });
    io.run(cl.handleJob(core::Context::background(), c.job));
    auto done = local_api.completions();
    ASSERT_EQ(done.size(), 1U);
    EXPECT_EQ(done[0].job_id, "job-1");
    EXPECT_EQ(done[0].status_code, c.status);
    EXPECT_EQ(done[0].error, c.error);
    EXPECT_TRUE(done[0].body_b64.empty());
    // A refused job must give its in-flight count back just like a served one.
    EXPECT_EQ(cl.inflightCount(), 0);
  }
  // Nothing listens on an allowed port: the transport error, status 502.
  auto refused = serve(job(std::to_string(closed_port)));
  EXPECT_EQ(refused.status_code, 502);
  EXPECT_NE(refused.error.find("Connection refused"), std::string::npos) << refused.error;
}

TEST_F(LongPollTest, RelaysMethodBodyAndFilteredHeadersAndReturnsTheAnswer) {
  // Two spellings of one header name test the merge on the way back: names are matched without
  // regard to case, and the first value wins.
  RawHttpServer service(testing::immediate(httpResponse(
      201, {{"X-Multi", "one"}, {"x-multi", "two"}, {"content-type", "text/plain"}}, "created")));
  PortGrant grant(service.port());
  PendingJob j = job(std::to_string(service.port()), "/v1/items?x=1");
  j.method = "POST";
  j.body_b64 = core::base64Encode("{\"a\":1}");
  // Host, Connection and Transfer-Encoding describe the connection the job came from, not the one
  // to the service, so they must not arrive there. The other two are passed on.
  j.headers = {{"content-type", "application/json"},
               {"Host", "evil.example"},
               {"Connection", "upgrade"},
               {"X-Trace", "t1"},
               {"Transfer-Encoding", "chunked"}};
  auto done = serve(j);
  EXPECT_EQ(done.status_code, 201);
  EXPECT_EQ(done.error, "");
  EXPECT_EQ(core::base64Decode(done.body_b64), "created");
  EXPECT_EQ(done.headers.at("X-Multi"), "one");
  EXPECT_EQ(done.headers.at("Content-Type"), "text/plain");

  auto reqs = service.requests();
  ASSERT_EQ(reqs.size(), 1U);
  const std::string& r = reqs[0];
  EXPECT_TRUE(r.starts_with("POST /v1/items?x=1 HTTP/1.1\r\n")) << r;
  EXPECT_NE(r.find("Host: 127.0.0.1:" + std::to_string(service.port()) + "\r\n"),
            std::string::npos);
  EXPECT_NE(r.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_NE(r.find("X-Trace: t1\r\n"), std::string::npos);
  // The decoded body {"a":1} is 7 bytes long; the length is given in place of the dropped chunked
  // encoding.
  EXPECT_NE(r.find("Content-Length: 7\r\n"), std::string::npos);
  EXPECT_EQ(r.find("evil.example"), std::string::npos);
  EXPECT_EQ(r.find("chunked"), std::string::npos);
  EXPECT_EQ(r.find("upgrade"), std::string::npos);
  EXPECT_TRUE(r.ends_with("\r\n\r\n{\"a\":1}")) << r;
}

TEST_F(LongPollTest, RedirectsAreRelayedNotFollowed) {
  RawHttpServer service(testing::immediate(httpResponse(302, {{"Location", "/elsewhere"}}, "")));
  PortGrant grant(service.port());
  auto done = serve(job(std::to_string(service.port())));
  EXPECT_EQ(done.status_code, 302);
  EXPECT_EQ(done.headers.at("Location"), "/elsewhere");
  EXPECT_EQ(service.requestCount(), 1);
}

TEST_F(LongPollTest, BodiesAreCutAtSixtyFourMebibytes) {
  // 100 MiB is well above the limit of 64 MiB, or 67108864 bytes.
  std::string body(100 * 1024 * 1024, 'a');
  // Changes the letter at the start of each 4096-byte block, so a block that was lost or moved
  // shows up in the comparison, which a body of equal bytes would hide.
  for (std::size_t i = 0; i < body.size(); i += 4096)
    body[i] = static_cast<char>('a' + (i / 4096) % 26);
  RawHttpServer service(testing::immediate(httpResponse(200, {}, body)));
  PortGrant grant(service.port());
  auto done = serve(job(std::to_string(service.port())));
  EXPECT_EQ(done.status_code, 200);
  auto decoded = core::base64Decode(done.body_b64);
  ASSERT_TRUE(decoded.has_value());
  // A cut body is not an error: the status stays 200 and the platform gets exactly the first
  // kRelayBodyLimit bytes.
  ASSERT_EQ(decoded->size(), kRelayBodyLimit);
  EXPECT_TRUE(std::string_view(body).substr(0, kRelayBodyLimit) == *decoded);
}

TEST_F(LongPollTest, GzipIsDecodedUnlessTheJobAskedForAnEncoding) {
  const std::string plain(200000, 'z');
  const std::string packed = testing::gzipCompress(plain);
  RawHttpServer service(
      testing::immediate(httpResponse(200, {{"Content-Encoding", "gzip"}}, packed)));
  PortGrant grant(service.port());

  // The job names no encoding, so the client asks for gzip itself and unpacks the answer.
  // Content-Encoding and Content-Length described the packed bytes and must go.
  auto decoded = serve(job(std::to_string(service.port())));
  EXPECT_EQ(core::base64Decode(decoded.body_b64), plain);
  EXPECT_FALSE(decoded.headers.contains("Content-Encoding"));
  EXPECT_FALSE(decoded.headers.contains("Content-Length"));
  EXPECT_NE(service.requests().at(0).find("Accept-Encoding: gzip\r\n"), std::string::npos);

  // A second API is needed because serve() accepts just one completion in the fixture's.
  FakeRelayApi api2;
  Client own(&api2, core::log::Logger(), {});
  PendingJob j = job(std::to_string(service.port()));
  // Here the job asked for gzip itself, so whoever sent it expects packed bytes: body and both
  // headers come through untouched.
  j.headers = {{"Accept-Encoding", "gzip"}};
  io.run(own.handleJob(core::Context::background(), j));
  auto raw = api2.completions().at(0);
  EXPECT_EQ(core::base64Decode(raw.body_b64), packed);
  EXPECT_EQ(raw.headers.at("Content-Encoding"), "gzip");
  EXPECT_EQ(raw.headers.at("Content-Length"), std::to_string(packed.size()));
}

// Heal hooks are plain functions: the test's state lives in globals of this file.
std::vector<std::string> g_heal_calls;
std::string g_heal_answer;

// Notes which port was reported as dead and answers with whatever the test has put in
// g_heal_answer.
boost::asio::awaitable<core::Result<std::string>> recordHeal(core::Context ctx, std::string port) {
  (void)ctx;
  g_heal_calls.push_back(port);
  co_return g_heal_answer;
}

TEST_F(LongPollTest, AMissTriggersOneHealAndOneRetry) {
  RawHttpServer service(testing::immediate(httpResponse(200, {}, "healed")));
  PortGrant live(service.port());
  const std::uint16_t dead = testing::unusedPort();
  // The dead port is granted as well; otherwise the job would be refused with 403 and no heal
  // would be tried.
  PortGrant stale(dead);
  client.heal_local_port = &recordHeal;

  struct Case {
    std::string answer;
    std::int64_t status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {std::to_string(service.port()), 200, "healed"},  // retried on the healed port
      {std::to_string(dead), 502, ""},                  // same port: retried there, fails again
      {"", 502, ""},                                    // nothing: same
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    g_heal_calls.clear();
    g_heal_answer = c.answer;
    FakeRelayApi a;
    Client cl(&a, core::log::Logger(), {});
    cl.heal_local_port = &recordHeal;
    io.run(cl.handleJob(core::Context::background(), job(std::to_string(dead))));
    auto done = a.completions().at(0);
    // Exactly one call, with the job's own port: the retry's failure does not start a second heal.
    EXPECT_EQ(g_heal_calls, std::vector<std::string>{std::to_string(dead)});
    EXPECT_EQ(done.status_code, c.status);
    EXPECT_EQ(core::base64Decode(done.body_b64), c.body);
  }
  // Of the three cases, just the one healed to the live port reaches the service.
  EXPECT_EQ(service.requestCount(), 1);
  // A healed port outside the policy is refused, not dialled.
  g_heal_calls.clear();
  g_heal_answer = std::to_string(testing::unusedPort());
  auto refused = serve(job(std::to_string(dead)));
  EXPECT_EQ(refused.status_code, 403);
  EXPECT_EQ(g_heal_calls.size(), 1U);
}

TEST_F(LongPollTest, LoopPollsAgainAtOnceAfterEmptyAnswersAndPausesAfterErrors) {
  testing::LogCapture logs;
  RawHttpServer service(testing::immediate(httpResponse(200, {}, "ok")));
  PortGrant grant(service.port());
  core::Context loop_ctx = core::Context::background().withCancel();
  // Runs when the script is used up. The lambda holds a copy of the context, and cancelling the
  // copy also ends the loop that runs on the original.
  api.on_exhausted = [loop_ctx] { loop_ctx.cancel(); };
  api.script(PendingResponse{});
  api.script(core::fail(core::Errc::kHttpStatus, "GET /api/v1/agent/relay/pending: 429 slow"));
  PendingResponse with_job;
  with_job.job = job(std::to_string(service.port()));
  api.script(with_job);
  api.script(core::fail(core::Errc::kHttpStatus, "GET x: 403 no"));
  api.script(core::fail(core::Errc::kIo, "connection refused"));
  PendingResponse both;  // a tunnel offer hides a job in the same answer
  both.job = job(std::to_string(service.port()));
  both.ws_tunnel = WSTunnelOffer{};
  api.script(both);
  // Static, so the lambda below can use it without a capture. It is cleared because it keeps its
  // content if the test is repeated in one process.
  static std::vector<std::chrono::nanoseconds> pauses;
  pauses.clear();
  client.pause = [](std::chrono::nanoseconds d) -> boost::asio::awaitable<void> {
    pauses.push_back(d);
    co_return;
  };
  io.run(client.runLoop(loop_ctx));
  // Six scripted answers and the poll that finds the script empty.
  EXPECT_EQ(api.polls(), 7);
  // Only errors pause: 15s after the 429, 10s after the 403 and 2s after the refused connection.
  // The empty answer, the job and the tunnel offer add nothing.
  EXPECT_EQ(pauses, (std::vector<std::chrono::nanoseconds>{15s, 10s, 2s}));
  // One completion for two jobs offered: the one that came with a tunnel offer was not served.
  EXPECT_EQ(api.completions().size(), 1U);
  EXPECT_EQ(service.requestCount(), 1);
  // Two failure streaks (429; then 403 and the refused connection): one warning each, with
  // the streak's first error, and one line when the next answer ends it.
  const auto warned = logs.lines({"level=WARN", "msg=\"relay pending failed\""});
  ASSERT_EQ(warned.size(), 2U);
  EXPECT_NE(warned[0].find("429 slow"), std::string::npos) << warned[0];
  EXPECT_NE(warned[1].find("403 no"), std::string::npos) << warned[1];
  // The count is the number of failures in the streak: 1 for the 429 alone, 2 for the 403 and the
  // refused connection.
  EXPECT_EQ(logs.lines({"msg=\"relay pending recovered\"", "count=1"}).size(), 1U);
  EXPECT_EQ(logs.lines({"msg=\"relay pending recovered\"", "count=2"}).size(), 1U);
}

// A policy check that fails in an unexpected way on its first call only.
std::atomic<int> g_blocked_calls{0};
// Throws for the first job and lets the second pass, so a single loop shows both the failure and
// the recovery.
bool throwOnFirstCall() {
  if (g_blocked_calls.fetch_add(1) == 0) throw std::runtime_error("policy exploded");
  return false;
}

TEST_F(LongPollTest, AJobThatCannotBeBuiltIsCompletedAndTheLoopServesTheNext) {
  RawHttpServer service(testing::immediate(httpResponse(200, {}, "ok")));
  PortGrant grant(service.port());
  const std::string huge(70000, 'h');
  PendingJob oversized = job(std::to_string(service.port()));
  oversized.headers = {{"X-Huge", huge}, {"X-" + huge, "v"}, {"X-Small", "kept"}};
  struct Case {
    std::string name;
    PendingJob first;
    bool policy_throws;
    std::int64_t status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"oversized header value and name: dropped, the request goes on", oversized, false, 200, ""},
      {"serving the job throws", job(std::to_string(service.port())), true, 502,
       "relay request failed: policy exploded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = service.requestCount();
    FakeRelayApi a;
    Client cl(&a, core::log::Logger(), {});
    // Reset for each case, since the counter is global and only call number zero throws.
    g_blocked_calls = 0;
    if (c.policy_throws) cl.relay_blocked = &throwOnFirstCall;
    core::Context loop_ctx = core::Context::background().withCancel();
    a.on_exhausted = [loop_ctx] { loop_ctx.cancel(); };
    PendingResponse first;
    first.job = c.first;
    first.job->id = "first";
    PendingResponse second;
    second.job = job(std::to_string(service.port()));
    // Different ids show which completion belongs to which job.
    second.job->id = "second";
    a.script(first);
    a.script(second);
    io.run(cl.runLoop(loop_ctx));

    auto done = a.completions();
    // The exception must not escape handleJob unanswered: the platform still gets a completion for
    // the first job, and the loop goes on to the second.
    ASSERT_EQ(done.size(), 2U);
    EXPECT_EQ(done[0].job_id, "first");
    EXPECT_EQ(done[0].status_code, c.status);
    EXPECT_EQ(done[0].error, c.error);
    EXPECT_EQ(done[1].job_id, "second");
    EXPECT_EQ(done[1].status_code, 200);
    EXPECT_EQ(core::base64Decode(done[1].body_b64), "ok");
    EXPECT_EQ(cl.inflightCount(), 0);
    // One poll for each job and a last one that exhausts the script and stops the loop.
    EXPECT_EQ(a.polls(), 3);
    const auto reqs = service.requests();
    // When the policy check throws, the first job never reaches the service, so one new request is
    // expected in place of two.
    ASSERT_EQ(reqs.size(), static_cast<std::size_t>(before + (c.policy_throws ? 1 : 2)));
    if (!c.policy_throws) {
      // The service keeps its requests across the cases, so the first job of this case sits at
      // index `before`.
      const std::string& r = reqs.at(static_cast<std::size_t>(before));
      EXPECT_EQ(r.find("hhhh"), std::string::npos);
      EXPECT_NE(r.find("X-Small: kept\r\n"), std::string::npos) << r.substr(0, 200);
    }
  }
}

TEST_F(LongPollTest, InflightCountCoversTheJobUntilItsCompletion) {
  RawHttpServer service(RawBehaviour{"", true, httpResponse(200, {}, "late")});
  PortGrant grant(service.port());
  // serve() blocks the test thread until the job is complete, so the count during the job has to
  // be read from another thread, which then releases the answer.
  std::thread releaser([&] {
    // Once the service holds the request, the job is certainly in flight and the count can be
    // checked without a race against its start.
    EXPECT_TRUE(testing::waitUntil([&] { return service.requestCount() == 1; }));
    EXPECT_EQ(client.inflightCount(), 1);
    service.release();
  });
  auto done = serve(job(std::to_string(service.port())));
  releaser.join();
  EXPECT_EQ(core::base64Decode(done.body_b64), "late");
  EXPECT_EQ(client.inflightCount(), 0);
}

}  // namespace
}  // namespace agent::relay
