/*
 * Drives a real Client over loopback HTTP against FakePlatform and checks both directions of the
 * exchange: the target, headers and exact body that go out, and the value, error code and message
 * that come back. Most tests script an answer for a path with reply, run one client coroutine to
 * its end with core::runBlocking, then look at the result and the recorded request. The fixture
 * gives each test a fresh server and client, so the host ID and policies stored by a heartbeat
 * build up only within one test. The last tests build their own clients, as they need a closed
 * port, a cancelled context or a second origin.
 */
#include "client/client.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "client/records_json.hpp"
#include "core/async.hpp"
#include "core/json.hpp"
#include "fake_platform.hpp"

namespace agent::client {
namespace {

namespace json = boost::json;
using testing::FakePlatform;

// Leaves the optional fields unset and gives the same values on each call, so a test can compare a
// sent body with a new encoding of payload().
HeartbeatPayload payload() {
  HeartbeatPayload p;
  p.hostname = "pc-1";
  p.os_type = "linux";
  p.cpu_cores = 4;
  p.ram_gb = 15;
  p.status = "online";
  p.max_jobs = 1;
  p.accepting_jobs = true;
  return p;
}

// A missing header becomes a visible marker, so a failed comparison tells a missing header from an
// empty one.
std::string header(const core::ServerRequest& req, std::string_view name) {
  return req.header(name).value_or("<absent>");
}

// Member order matters: client_ takes its URL from platform_, whose constructor has already bound
// the port. Members are destroyed in reverse order, so the client goes away before the server it
// talks to.
class ClientTest : public ::testing::Test {
 protected:
  // Blocks until the coroutine has finished, so after a successful call the request is already in
  // the platform's record.
  core::Result<void> heartbeat() { return core::runBlocking(client_.heartbeat(ctx_, payload())); }
  // ASSERT macros need a function that returns void, so this one uses EXPECT and falls back on an
  // empty request; back() on an empty vector would be undefined behaviour.
  core::ServerRequest lastRequest() {
    auto all = platform_.requests();
    EXPECT_FALSE(all.empty());
    return all.empty() ? core::ServerRequest{} : all.back();
  }

  FakePlatform platform_;
  // The URL is given with a trailing slash, while the first test expects serverBaseUrl() without
  // it and targets that begin with a single slash.
  Client client_{platform_.url() + "/", "key-123"};
  core::Context ctx_;
};

// Nothing is scripted here, so both calls get 200 with {}. The client must accept that as a
// heartbeat answer and also as an empty job list.
TEST_F(ClientTest, EveryRequestCarriesTheHostKeyAndPostsCarryJsonContentType) {
  EXPECT_EQ(client_.serverBaseUrl(), platform_.url());
  ASSERT_TRUE(heartbeat().has_value());
  ASSERT_TRUE(core::runBlocking(client_.pollJobs(ctx_)).has_value());

  const auto requests = platform_.requests();
  // The two references below index into this list, so a wrong count has to end the test here.
  ASSERT_EQ(requests.size(), 2u);
  const auto& post = requests[0];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.target, "/api/v1/agent/heartbeat");
  EXPECT_EQ(header(post, "X-Host-Key"), "key-123");
  EXPECT_EQ(header(post, "Authorization"), "Bearer key-123");
  EXPECT_EQ(header(post, "Content-Type"), "application/json");
  // The expected text comes from the same encoder, so this checks that the client sends the
  // encoding unchanged. The keys and their order are pinned by the HeartbeatPayloadJsonTest cases.
  EXPECT_EQ(post.body, core::json::serialize(toJson(payload())));

  const auto& get = requests[1];
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.target, "/api/v1/agent/jobs");
  EXPECT_EQ(header(get, "X-Host-Key"), "key-123");
  EXPECT_EQ(header(get, "Authorization"), "Bearer key-123");
  EXPECT_FALSE(get.header("Content-Type").has_value());

  // setRelayHeaders puts the same two credentials on a header list that the caller owns. The
  // lookups use lowercase names, as HTTP header names do not depend on case.
  core::HttpHeaders relay_headers;
  client_.setRelayHeaders(relay_headers);
  EXPECT_EQ(core::findHeader(relay_headers, "x-host-key"), "key-123");
  EXPECT_EQ(core::findHeader(relay_headers, "authorization"), "Bearer key-123");
}

// The steps build on each other and cannot be reordered: first h-1 with a policy, then three
// answers that change nothing, then h-2 with zeroed policies, then two failures that must leave
// h-2 in place.
TEST_F(ClientTest, HeartbeatAnswerUpdatesHostIdPolicyAndRelayPolicy) {
  const std::string path = kHeartbeatPath;
  EXPECT_EQ(client_.hostId(), "");
  EXPECT_EQ(client_.policy(), Policy{});
  EXPECT_FALSE(client_.relayBlocked());

  platform_.reply(
      path, 200,
      R"({"host_id":"h-1","policy":{"reserved_gpu_util_pct":10,"reserved_cpu_cores":1.5,)"
      R"("max_tenant_ram_mb":4096,"protected_processes":["game.exe"]},)"
      R"("relay_policy":{"blocked":true,"reason":"maintenance"}})");
  ASSERT_TRUE(heartbeat().has_value());
  EXPECT_EQ(client_.hostId(), "h-1");
  Policy want;
  want.reserved_gpu_util_pct = 10;
  want.reserved_cpu_cores = 1.5;
  want.max_tenant_ram_mb = 4096;
  want.protected_processes = {"game.exe"};
  EXPECT_EQ(client_.policy(), want);
  EXPECT_TRUE(client_.relayBlocked());
  EXPECT_EQ(client_.relayPolicy().reason, "maintenance");

  // Empty host ID, missing or null policies: everything stored stays.
  for (const char* answer :
       {R"({"host_id":""})", R"({})", R"({"policy":null,"relay_policy":null})"}) {
    SCOPED_TRACE(answer);
    platform_.reply(path, 200, answer);
    // An answer that brings nothing to store is still a success, so the result alone does not tell
    // a caller whether the policy changed.
    ASSERT_TRUE(heartbeat().has_value());
    EXPECT_EQ(client_.hostId(), "h-1");
    EXPECT_EQ(client_.policy(), want);
    EXPECT_TRUE(client_.relayBlocked());
  }

  // A policy of the wrong shape replaces the stored one with the zero policy.
  platform_.reply(
      path, 200,
      R"({"host_id":"h-2","policy":{"reserved_gpu_util_pct":"high","reserved_ram_mb":1},)"
      R"("relay_policy":{"blocked":"yes"}})");
  // The call succeeds although neither policy can be decoded. The good reserved_ram_mb of 1 is
  // dropped together with the bad field, since the stored policy must equal Policy{}, and the
  // unreadable blocked value ends the earlier relay block.
  ASSERT_TRUE(heartbeat().has_value());
  EXPECT_EQ(client_.hostId(), "h-2");
  EXPECT_EQ(client_.policy(), Policy{});
  EXPECT_FALSE(client_.relayBlocked());

  // Undecodable answers and refusals leave the state alone.
  platform_.reply(path, 200, "<html>oops</html>");
  // The status is 200, so it is the body alone that turns this into a kProtocol error.
  auto garbled = heartbeat();
  ASSERT_FALSE(garbled.has_value());
  EXPECT_EQ(garbled.error().code(), core::Errc::kProtocol);
  // rfind with position 0 can match only at the start, which makes it a prefix test. The text
  // after the prefix is left unchecked.
  EXPECT_EQ(garbled.error().message().rfind("decode heartbeat response: ", 0), 0u);

  platform_.reply(path, 401, "invalid host key");
  auto refused = heartbeat();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), core::Errc::kRejectedCredentials);
  EXPECT_EQ(refused.error().message(), "POST /api/v1/agent/heartbeat: 401 invalid host key");
  EXPECT_EQ(client_.hostId(), "h-2");
}

// Poll errors start with "poll jobs:" instead of the method and path that other calls use, and
// they carry the body without a cut.
TEST_F(ClientTest, PollJobsDecodesTheListAndReportsErrorsWithTheWholeBody) {
  const std::string path = kJobsPath;
  platform_.reply(path, 200,
                  R"({"jobs":[{"id":"j1","action":"run","job_lease":"L1",)"
                  R"("connection_info":{"port":8000}},{"id":"j2","action":"stop"}]})");
  auto jobs = core::runBlocking(client_.pollJobs(ctx_));
  // The streamed text is evaluated only when the assertion fails, so error() is not called on a
  // result that holds a value.
  ASSERT_TRUE(jobs.has_value()) << jobs.error().message();
  ASSERT_EQ(jobs->size(), 2u);
  EXPECT_EQ((*jobs)[0].job_lease, "L1");
  // The answer has the whole number 8000, but numbers in connection_info are kept as doubles. Code
  // that reads a port must not expect an integer kind.
  EXPECT_TRUE((*jobs)[0].connection_info->at("port").is_double());
  EXPECT_EQ((*jobs)[1].action, "stop");

  // 6000 bytes is more than the 4096 that other error texts keep, so a cut would show up as a
  // shorter message.
  const std::string big(6000, 'e');
  platform_.reply(path, 500, big);
  auto failed = core::runBlocking(client_.pollJobs(ctx_));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code(), core::Errc::kHttpStatus);
  EXPECT_EQ(failed.error().message(), "poll jobs: 500 " + big);

  platform_.reply(path, 401, "no");
  auto refused = core::runBlocking(client_.pollJobs(ctx_));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), core::Errc::kRejectedCredentials);
  EXPECT_EQ(refused.error().message(), "poll jobs: 401 no");

  platform_.reply(path, 200, R"({"jobs":[{"cpus":"two"}]})");
  auto wrong = core::runBlocking(client_.pollJobs(ctx_));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().code(), core::Errc::kProtocol);
  // The message leads to the exact spot: entry 0 of jobs, then the key cpus.
  EXPECT_EQ(wrong.error().message(), "decode jobs: jobs[0].cpus: expected number, got string");

  // An empty body with status 200 is a decode error for a poll, whereas relayPending takes the
  // same answer to mean that no work is waiting.
  platform_.reply(path, 200, "");
  auto empty = core::runBlocking(client_.pollJobs(ctx_));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message().rfind("decode jobs: ", 0), 0u);
}

// Reports are compared as exact text. Their keys stand in alphabetical order, unlike heartbeat
// bodies, which follow the declared order of the fields.
TEST_F(ClientTest, StatusReportCarriesTheLeaseAndTopLevelReason) {
  JobStatusUpdate draining;
  draining.job_id = "client-test-job-1";
  draining.status = "draining";
  draining.lease = "lease-1";
  // The reason leaves connection_info and becomes a top-level key of the body, so only
  // request_migration remains inside the object.
  draining.connection_info =
      json::object{{"reason", "您正在使用电脑"}, {"request_migration", true}};
  ASSERT_TRUE(core::runBlocking(client_.reportJobStatus(ctx_, draining)).has_value());
  auto req = lastRequest();
  EXPECT_EQ(req.target, "/api/v1/agent/jobs/status");
  EXPECT_EQ(header(req, "Content-Type"), "application/json");
  EXPECT_EQ(req.body,
            R"({"connection_info":{"request_migration":true},"job_id":"client-test-job-1",)"
            R"("job_lease":"lease-1","reason":"您正在使用电脑","status":"draining"})");

  // No lease, only a reason: neither job_lease nor connection_info.
  JobStatusUpdate paused;
  paused.job_id = "client-test-job-2";
  paused.status = "paused";
  paused.connection_info = json::object{{"reason", "agent_shutdown"}};
  ASSERT_TRUE(core::runBlocking(client_.reportJobStatus(ctx_, paused)).has_value());
  EXPECT_EQ(lastRequest().body,
            R"({"job_id":"client-test-job-2","reason":"agent_shutdown","status":"paused"})");

  JobStatusUpdate update;
  update.job_id = "client-test-job-1";
  update.status = "failed";
  update.lease = "lease-1";
  update.container_id = "c1";  // not sent
  update.exit_code = 3;        // not sent
  // The exit code has no key of its own in the body, so this text is the only place where the 3
  // reaches the platform.
  update.error_message = "exit 3";
  update.phase_detail = "容器已退出";
  ASSERT_TRUE(core::runBlocking(client_.reportJobStatus(ctx_, update)).has_value());
  EXPECT_EQ(lastRequest().body,
            R"({"error_message":"exit 3","job_id":"client-test-job-1","job_lease":"lease-1",)"
            R"("phase_detail":"容器已退出","status":"failed"})");

  // Status 409 has its own code, kConflict, so a caller can tell a stale lease from the other
  // refusals tested below.
  platform_.reply(kJobStatusPath, 409, "stale lease");
  JobStatusUpdate running;
  running.job_id = "j";
  running.status = "running";
  auto refused = core::runBlocking(client_.reportJobStatus(ctx_, running));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), core::Errc::kConflict);
  EXPECT_EQ(refused.error().message(), "POST /api/v1/agent/jobs/status: 409 stale lease");

  // The code tells a report worth sending again from one the platform will never take.
  const std::pair<int, core::Errc> codes[] = {
      {400, core::Errc::kInvalidArgument}, {401, core::Errc::kRejectedCredentials},
      {404, core::Errc::kNotFound},        {408, core::Errc::kHttpStatus},
      {429, core::Errc::kHttpStatus},      {500, core::Errc::kHttpStatus},
      {503, core::Errc::kHttpStatus},
  };
  // The report stays the same and only the scripted status changes, so the code depends on the
  // status alone. 408 and 429 are 4xx answers but share kHttpStatus with 500 and 503, which puts
  // them among the reports worth sending again.
  for (const auto& [status, code] : codes) {
    platform_.reply(kJobStatusPath, status, "no");
    auto r = core::runBlocking(client_.reportJobStatus(ctx_, running));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), code) << status;
  }
}

// The targets are compared as text, so the alphabetical order of the query keys is part of the
// check. client_id appears only after a heartbeat has delivered a host ID, so the heartbeat has to
// run between the two release checks.
TEST_F(ClientTest, ReleaseCheckSendsQueryInKeyOrderWithClientIdOnceKnown) {
  platform_.reply(kReleaseCheckPath, 200,
                  R"({"component":"host_agent","update_available":true,"must_upgrade":true,)"
                  R"("latest":{"version":"0.2.0","artifact_url":"/dl/agent.exe",)"
                  R"("checksum_sha256":"ab"}})");
  auto check = core::runBlocking(client_.checkReleaseUpdate(ctx_, "stable", "linux", "0.1.0"));
  ASSERT_TRUE(check.has_value()) << check.error().message();
  EXPECT_TRUE(check->must_upgrade);
  ASSERT_TRUE(check->latest.has_value());
  // The URL is relative and comes back just as the platform sent it, not joined to the server
  // address.
  EXPECT_EQ(check->latest->artifact_url, "/dl/agent.exe");
  EXPECT_EQ(lastRequest().target,
            "/api/v1/releases/check?channel=stable&component=host_agent&current_version=0.1.0&"
            "platform=linux");

  // The space in this host ID makes the escaping visible: it is sent as host+7. The plus in
  // 0.1.0+dev must then go out as %2B, or the server would read it as a space.
  platform_.reply(kHeartbeatPath, 200, R"({"host_id":"host 7"})");
  ASSERT_TRUE(heartbeat().has_value());
  ASSERT_TRUE(core::runBlocking(client_.checkReleaseUpdate(ctx_, "beta", "linux", "0.1.0+dev"))
                  .has_value());
  auto req = lastRequest();
  EXPECT_EQ(req.target,
            "/api/v1/releases/check?channel=beta&client_id=host+7&component=host_agent&"
            "current_version=0.1.0%2Bdev&platform=linux");
  // Decoding on the server side gives back the original texts, so the escaping loses nothing.
  EXPECT_EQ(req.queryParam("client_id"), "host 7");
  EXPECT_EQ(req.queryParam("current_version"), "0.1.0+dev");
}

TEST_F(ClientTest, UnsafeArtifactIdIsRefusedWithoutSendingARequest) {
  // These cover a parent directory, a separator, an empty ID, a query mark, a percent escape and a
  // length of 129, one more than the 128 that isSafeId accepts.
  const std::vector<std::string> ids = {"../secrets",         "a/b", "", "..", "x?y=1", "a%2e",
                                        std::string(129, 'a')};
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    auto manifest = core::runBlocking(client_.getModelManifest(ctx_, id));
    // getModelManifest returns a manifest and an optional error side by side, so a set error means
    // failure. getModelPeers returns a result that holds either a value or an error.
    ASSERT_TRUE(manifest.error.has_value());
    EXPECT_EQ(manifest.error->code(), core::Errc::kInvalidArgument);
    auto peers = core::runBlocking(client_.getModelPeers(ctx_, id));
    ASSERT_FALSE(peers.has_value());
    EXPECT_EQ(peers.error().code(), core::Errc::kInvalidArgument);
  }
  // One check covers all fourteen calls, as nothing clears the record in between.
  EXPECT_TRUE(platform_.requests().empty());
}

TEST_F(ClientTest, ModelManifestAndPeers) {
  // piece_size arrives as a string, which is a type error, while the name and the piece list are
  // good. The call must therefore return an error and the decoded part together.
  platform_.reply("/api/v1/agent/model-artifacts/m-1.v2/manifest", 200,
                  R"({"artifact_id":"m-1.v2","name":"org/m","piece_size":"4",)"
                  R"("pieces":[{"index":0,"offset":0,"size":4,"sha256":"d0"}]})");
  auto manifest = core::runBlocking(client_.getModelManifest(ctx_, "m-1.v2"));
  ASSERT_TRUE(manifest.error.has_value());
  EXPECT_EQ(manifest.error->code(), core::Errc::kProtocol);
  EXPECT_EQ(manifest.manifest.name, "org/m");  // partly decoded
  ASSERT_EQ(manifest.manifest.pieces.size(), 1u);
  EXPECT_EQ(lastRequest().target, "/api/v1/agent/model-artifacts/m-1.v2/manifest");

  platform_.reply("/api/v1/agent/model-artifacts/m-2/manifest", 404, "no such artifact");
  auto missing = core::runBlocking(client_.getModelManifest(ctx_, "m-2"));
  ASSERT_TRUE(missing.error.has_value());
  EXPECT_EQ(missing.error->message(),
            "GET /api/v1/agent/model-artifacts/m-2/manifest: 404 no such artifact");

  // A null list is read as no peers, not as an error.
  platform_.reply("/api/v1/agent/model-peers/m-1.v2", 200, R"({"peers":null})");
  auto peers = core::runBlocking(client_.getModelPeers(ctx_, "m-1.v2"));
  ASSERT_TRUE(peers.has_value());
  EXPECT_TRUE(peers->empty());
}

TEST_F(ClientTest, ErrorTextCarriesTheFirst4096BytesAndNoQuery) {
  // The single "a" shifts the two-byte characters to odd offsets: 1, 3 and so on up to 4095. A
  // plain cut at 4096 bytes would split the character that starts at offset 4095, so the text has
  // to end before it, after 1 + 2 * 2047 = 4095 bytes.
  std::string body = "a";
  for (int i = 0; i < 5000; ++i) body += "\xc3\xa9";  // 10 kB of two-byte characters
  const std::string path = std::string(kAgentApiPrefix) + "/relay/pending";
  platform_.reply(path, 503, body);
  auto pending = core::runBlocking(client_.relayPending(ctx_, 25));
  ASSERT_FALSE(pending.has_value());
  EXPECT_EQ(pending.error().code(), core::Errc::kHttpStatus);
  // The message leaves out ?timeout=25, although the recorded target below shows that the query
  // was sent.
  EXPECT_EQ(pending.error().message(),
            "GET /api/v1/agent/relay/pending: 503 " + body.substr(0, 4095));
  EXPECT_EQ(lastRequest().target, "/api/v1/agent/relay/pending?timeout=25");
}

TEST_F(ClientTest, RelayPendingAndCompletion) {
  const std::string path = std::string(kAgentApiPrefix) + "/relay/pending";
  // An empty body with status 200 is a success with neither a job nor a tunnel, so callers must
  // test both members before using them.
  platform_.reply(path, 200, "");
  auto nothing = core::runBlocking(client_.relayPending(ctx_, 25));
  ASSERT_TRUE(nothing.has_value()) << nothing.error().message();
  EXPECT_FALSE(nothing->job.has_value());
  EXPECT_FALSE(nothing->ws_tunnel.has_value());

  platform_.reply(path, 200,
                  R"({"job":{"id":"r1","local_port":"8000","method":"GET","path":"/health",)"
                  R"("headers":{"Accept":"*/*"},"body_b64":""}})");
  auto job = core::runBlocking(client_.relayPending(ctx_, 25));
  ASSERT_TRUE(job.has_value());
  ASSERT_TRUE(job->job.has_value());
  EXPECT_EQ(job->job->path, "/health");
  EXPECT_FALSE(job->ws_tunnel.has_value());

  // Headers, body and error stay unset, yet no key is dropped: the empty header map is written as
  // null and the texts as empty strings.
  RelayCompletion completion;
  completion.job_id = "r1";
  completion.status_code = 502;
  ASSERT_TRUE(core::runBlocking(client_.relayComplete(ctx_, completion)).has_value());
  auto req = lastRequest();
  EXPECT_EQ(req.target, "/api/v1/agent/relay/complete");
  EXPECT_EQ(req.body,
            R"({"job_id":"r1","status_code":502,"headers":null,"body_b64":"","error":""})");
}

TEST_F(ClientTest, ModelCacheAndBatchProgressBodies) {
  // An empty piece list is written as null, not as [], and this call sends no phase key.
  ASSERT_TRUE(
      core::runBlocking(client_.reportModelCache(ctx_, "m1", {}, "http://h:9876")).has_value());
  auto req = lastRequest();
  EXPECT_EQ(req.target, "/api/v1/agent/model-cache/report");
  EXPECT_EQ(req.body,
            R"({"artifact_id":"m1","completed_pieces":null,"relay_url":"http://h:9876"})");

  // Here the empty relay_url keeps its key, so an empty text is not a reason to leave it out.
  ASSERT_TRUE(core::runBlocking(client_.reportModelCachePhase(ctx_, "m1", {1, 2}, "", "ready"))
                  .has_value());
  EXPECT_EQ(lastRequest().body,
            R"({"artifact_id":"m1","completed_pieces":[1,2],"phase":"ready","relay_url":""})");

  // The unset optional and the empty last argument leave no trace in the body; only three keys are
  // sent.
  ASSERT_TRUE(core::runBlocking(client_.reportBatchProgress(ctx_, "i1", "b1", 3, std::nullopt, ""))
                  .has_value());
  req = lastRequest();
  EXPECT_EQ(req.target, "/api/v1/agent/batch-jobs/progress");
  EXPECT_EQ(req.body, R"({"batch_job_id":"b1","completed":3,"instance_id":"i1"})");
}

// The expected error is not spelled out. The same URL is requested directly through
// core::HttpClient instead, and the two errors must be equal, which shows that the client adds no
// prefix of its own.
TEST(ClientTransportTest, TransportErrorsAreReturnedUnchanged) {
  std::string url;
  {
    // Starting and stopping a server gives a port number that was in use a moment ago and now has
    // no listener, without relying on a fixed number.
    FakePlatform gone;
    url = gone.url();
  }  // the port is closed now
  Client client(url, "key");
  core::Context ctx;
  auto jobs = core::runBlocking(client.pollJobs(ctx));
  ASSERT_FALSE(jobs.has_value());

  // Uses the client's default options, so that a difference in settings cannot make the two errors
  // differ.
  core::HttpClient direct(Client::defaultHttpOptions());
  core::HttpRequest req;
  req.url = url + kJobsPath;
  auto raw = core::runBlocking(direct.request(ctx, req));
  ASSERT_FALSE(raw.has_value());
  EXPECT_EQ(jobs.error(), raw.error());
}

TEST(ClientTransportTest, CancelledContextEndsTheRequest) {
  FakePlatform platform;
  Client client(platform.url(), "key");
  core::Context ctx = core::Context().withCancel();
  // Cancelling before the call takes timing out of the test: the server is up and would answer
  // 200, so only the context can end the request.
  ctx.cancel();
  auto result = core::runBlocking(client.heartbeat(ctx, payload()));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code(), core::Errc::kCancelled);
}

// Both servers listen on the same address but on different ports, which makes them different
// origins.
TEST(ClientRedirectTest, FollowsRedirectsOnlyWithinTheSameOrigin) {
  FakePlatform platform;
  FakePlatform elsewhere;
  Client client(platform.url(), "key-123");
  core::Context ctx;

  // A relative Location stays on the same origin, so the client asks again at the new path and
  // sends the host key there too.
  platform.reply(kJobsPath, 307, "", {{"Location", "/api/v1/agent/jobs-moved"}});
  platform.reply("/api/v1/agent/jobs-moved", 200, R"({"jobs":[{"id":"moved"}]})");
  auto moved = core::runBlocking(client.pollJobs(ctx));
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  ASSERT_EQ(moved->size(), 1u);
  EXPECT_EQ((*moved)[0].id, "moved");
  EXPECT_EQ(header(platform.requests().back(), "X-Host-Key"), "key-123");

  // If the redirect were followed, the second server would answer 200 with {} and the poll would
  // succeed with an empty list. The failure and the empty record together show that the client
  // stopped at the redirect.
  platform.reply(kJobsPath, 302, "", {{"Location", elsewhere.url() + kJobsPath}});
  auto away = core::runBlocking(client.pollJobs(ctx));
  EXPECT_FALSE(away.has_value());
  EXPECT_TRUE(elsewhere.requests().empty()) << "the host key went to another origin";
}

}  // namespace
}  // namespace agent::client
