/*
 * Pins the JSON form of the client's records: encoders are compared with exact text, and decoders
 * are fed parsed text. The encoding side covers key order, keys that are left out and keys written
 * as null. The decoding side covers absent, null and empty values, the kinds of numbers, and error
 * messages that name the failing key. Round trips pass an encoder's output to the matching
 * decoder. Tests that write a timestamp fix the time zone first, because the local offset is part
 * of the text.
 */
#include "client/records_json.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include <boost/json/parse.hpp>

#include "core/json.hpp"
#include "test_util.hpp"

namespace agent::client {
namespace {

namespace json = boost::json;
using testing::fromUnixNanos;
using testing::ScopedTimeZone;

// Goes through the project's own serializer, because Boost.JSON's writer prints doubles with an
// exponent, such as 1.5E0, and would not match the expected texts.
std::string encode(const json::object& o) { return core::json::serialize(o); }

// The optional fields, resources and gpus stay unset, so a test adds just what it wants to see in
// the output.
HeartbeatPayload minimalPayload() {
  HeartbeatPayload p;
  p.hostname = "pc-1";
  p.os_type = "linux";
  p.cpu_cores = 8;
  p.ram_gb = 31;
  p.status = "online";
  p.max_jobs = 2;
  p.accepting_jobs = true;
  return p;
}

// Shows two rules for missing values side by side: optional keys such as region disappear, while
// resources and gpus stay in the text as null. inflight_requests is a plain number and is written
// even when it is 0.
TEST(HeartbeatPayloadJsonTest, OmitsOptionalKeysAndWritesNullsForAbsentParts) {
  EXPECT_EQ(encode(toJson(minimalPayload())),
            R"({"hostname":"pc-1","os_type":"linux","cpu_cores":8,"ram_gb":31,)"
            R"("status":"online","max_jobs":2,"accepting_jobs":true,"inflight_requests":0,)"
            R"("resources":null,"gpus":null})");
}

// The whole text is compared, so the test fails when a key is moved, renamed or dropped, and also
// when a number is written in another form.
TEST(HeartbeatPayloadJsonTest, WritesEveryKeyInDeclaredOrderWhenGiven) {
  // With UTC the timestamp ends in Z. In another zone the same instant is written with an offset
  // and the expected text would not match.
  ScopedTimeZone tz("UTC0");
  HeartbeatPayload p = minimalPayload();
  p.status = "busy";
  p.accepting_jobs = false;
  p.preemption_reason = "您正在使用电脑，已自动暂停";
  p.agent_alert = "reconcile: 1 orphan";
  p.inflight_requests = 3;
  p.region = "cn-default";
  p.kv_cache_hit_rate = 12.5;
  p.lmcache_blocks_cached = 7;
  p.checkpoint_capable = false;  // given: present even though false
  Snapshot s;
  // 1,700,000,000 seconds plus 120,000,000 nanoseconds: the fraction is written as .12, without
  // trailing zeros.
  s.timestamp = fromUnixNanos(1'700'000'000'120'000'000);
  s.host_gpu_util_pct = 41.5;
  s.host_gpu_mem_used_mb = 2048;
  s.host_gpu_mem_total_mb = 24576;
  s.tenant_gpu_util_pct = 30;
  s.tenant_gpu_mem_used_mb = 1024;
  s.host_cpu_util_pct = 12.25;
  s.host_ram_used_mb = 8000;
  s.host_ram_total_mb = 32000;
  s.tenant_ram_used_mb = 4000;
  s.disk_read_mbps = 1.5;
  s.disk_write_mbps = 0.5;
  s.disk_total_bytes = 1'000'000'000'000;
  s.disk_free_bytes = 400'000'000'000;
  s.disk_used_pct = 60;
  s.disk_free_pct = 40;
  s.net_rx_mbps = 0.125;
  // A reading of zero keeps its key and is written as 0; it does not drop out the way an empty
  // preemption_reason does.
  s.net_tx_mbps = 0;
  s.shareable_gpu_util_pct = 50;
  s.shareable_ram_mb = 16000;
  s.shareable_cpu_cores = 4.5;
  s.preemption_reason = "owner_active";
  p.resources = s;
  GPUReport g;
  g.gpu_model = "RTX 4090";
  g.vram_gb = 24;
  g.driver_version = "551.23";
  g.cuda_version = "12.4";
  g.gpu_index = 0;
  g.utilization_pct = 41;
  g.memory_used_mb = 2048;
  g.temperature_c = 55;
  p.gpus = std::vector<GPUReport>{g};

  EXPECT_EQ(
      encode(toJson(p)),
      R"({"hostname":"pc-1","os_type":"linux","cpu_cores":8,"ram_gb":31,"status":"busy",)"
      R"("max_jobs":2,"accepting_jobs":false,"preemption_reason":"您正在使用电脑，已自动暂停",)"
      R"("agent_alert":"reconcile: 1 orphan","inflight_requests":3,"region":"cn-default",)"
      R"("kv_cache_hit_rate":12.5,"lmcache_blocks_cached":7,"checkpoint_capable":false,)"
      R"("resources":{"timestamp":"2023-11-14T22:13:20.12Z","host_gpu_util_pct":41.5,)"
      R"("host_gpu_mem_used_mb":2048,"host_gpu_mem_total_mb":24576,"tenant_gpu_util_pct":30,)"
      R"("tenant_gpu_mem_used_mb":1024,"host_cpu_util_pct":12.25,"host_ram_used_mb":8000,)"
      R"("host_ram_total_mb":32000,"tenant_ram_used_mb":4000,"disk_read_mbps":1.5,)"
      R"("disk_write_mbps":0.5,"disk_total_bytes":1000000000000,"disk_free_bytes":400000000000,)"
      R"("disk_used_pct":60,"disk_free_pct":40,"net_rx_mbps":0.125,"net_tx_mbps":0,)"
      R"("shareable_gpu_util_pct":50,"shareable_ram_mb":16000,"shareable_cpu_cores":4.5,)"
      R"("preemption_reason":"owner_active"},)"
      R"("gpus":[{"gpu_model":"RTX 4090","vram_gb":24,"driver_version":"551.23",)"
      R"("cuda_version":"12.4","gpu_index":0,"utilization_pct":41,"memory_used_mb":2048,)"
      R"("temperature_c":55}]})");

  // Empty GPU list is a list, not null.
  p.gpus = std::vector<GPUReport>{};
  // gpus is the last key, so the brace after the empty list closes the payload. Searching for this
  // end is enough to tell [] from null.
  EXPECT_NE(encode(toJson(p)).find(R"("gpus":[]})"), std::string::npos);
}

TEST(SnapshotJsonTest, TimestampCarriesLocalOffsetAndReasonIsOmittedWhenEmpty) {
  // POSIX zone strings count hours west of UTC, so XST-8 lies eight hours ahead: 22:13:20 UTC on
  // 14 November becomes 06:13:20 on the 15th, with the offset +08:00.
  ScopedTimeZone tz("XST-8");
  Snapshot s;
  s.timestamp = fromUnixNanos(1'700'000'000'000'000'000);
  const json::object o = toJson(s);
  // The nanoseconds are zero here, so the seconds are written without a fraction.
  EXPECT_EQ(o.at("timestamp"), "2023-11-15T06:13:20+08:00");
  EXPECT_FALSE(o.contains("preemption_reason"));

  // Decoding gives back the same instant whatever the offset.
  s.preemption_reason = "busy";
  s.host_cpu_util_pct = 3.25;
  s.shareable_ram_mb = 77;
  auto back = decodeSnapshot(json::value(toJson(s)));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->timestamp, s.timestamp);
  EXPECT_EQ(back->preemption_reason, "busy");
  EXPECT_EQ(back->host_cpu_util_pct, 3.25);
  EXPECT_EQ(back->shareable_ram_mb, 77);

  // A text that is not a timestamp must give an error and not a default time, which a reader could
  // take for a real sample.
  auto bad = decodeSnapshot(json::parse(R"({"timestamp":"yesterday"})"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code(), core::Errc::kProtocol);
}

// An absent key and an explicit null both leave the optional unset, while [] and {} give a
// container that is set but empty. Code that reads a job can therefore tell "not given" from
// "given as nothing", and must test has_value() before it looks inside.
TEST(JobJsonTest, KeepsAbsentApartFromEmpty) {
  auto absent = decodeJob(json::parse(R"({"id":"j1"})"));
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->command.has_value());
  EXPECT_FALSE(absent->env.has_value());
  EXPECT_FALSE(absent->exposed_ports.has_value());
  EXPECT_FALSE(absent->post_start_cmds.has_value());
  EXPECT_FALSE(absent->connection_info.has_value());

  auto nulls = decodeJob(
      json::parse(R"({"command":null,"env":null,"exposed_ports":null,"post_start_cmds":null,)"
                  R"("connection_info":null})"));
  ASSERT_TRUE(nulls.has_value());
  EXPECT_FALSE(nulls->command.has_value());
  EXPECT_FALSE(nulls->env.has_value());
  EXPECT_FALSE(nulls->exposed_ports.has_value());
  EXPECT_FALSE(nulls->post_start_cmds.has_value());
  EXPECT_FALSE(nulls->connection_info.has_value());

  auto empty = decodeJob(json::parse(
      R"({"command":[],"env":{},"exposed_ports":{},"post_start_cmds":[],"connection_info":{}})"));
  ASSERT_TRUE(empty.has_value());
  // Has to be an assertion that ends the test, since the next line dereferences the optional.
  ASSERT_TRUE(empty->command.has_value());
  EXPECT_TRUE(empty->command->empty());
  ASSERT_TRUE(empty->env.has_value());
  EXPECT_TRUE(empty->env->empty());
  ASSERT_TRUE(empty->exposed_ports.has_value());
  ASSERT_TRUE(empty->post_start_cmds.has_value());
  ASSERT_TRUE(empty->connection_info.has_value());
  EXPECT_TRUE(empty->connection_info->empty());
}

// Besides the known keys the text has one unknown key that holds an object. It must be skipped
// without an error, so an answer with additional keys still decodes.
TEST(JobJsonTest, DecodesEveryKey) {
  auto job = decodeJob(json::parse(R"({
    "id":"j1","action":"run","image":"reg/img@sha256:ab","command":["python3","-m","http.server"],
    "env":{"ORVANE_DEVBOX":"1"},"cpus":2.5,"memory_bytes":8589934592,"use_gpu":true,
    "exposed_ports":{"8000":"8000/tcp"},"max_runtime_sec":3600,"checkpoint_uri":"s3://b/k",
    "checkpoint_direct":true,"workspace_host_path":"/w","job_lease":"L1","job_signature":"aa",
    "job_signature_v2":"bb","signature_version":2,"job_nonce":"n1","job_expires":1700000000,
    "deploy_job_id":"d1","node_id":"n1","post_start_cmds":["echo hi"],"artifact_id":"a1",
    "target_path":"/models","pull_id":"p1","connection_info":{"k":"v"},"network_mode":"bridge",
    "unknown_key":{"ignored":true}})"));
  ASSERT_TRUE(job.has_value()) << job.error().message();
  // Not every field is compared below. checkpoint_uri, the signatures and job_nonce, for example,
  // are only shown to decode without an error.
  EXPECT_EQ(job->image, "reg/img@sha256:ab");
  EXPECT_EQ(*job->command, (std::vector<std::string>{"python3", "-m", "http.server"}));
  EXPECT_EQ(job->env->at("ORVANE_DEVBOX"), "1");
  EXPECT_EQ(job->cpus, 2.5);
  // 8589934592 is 2 to the power of 33, so the value would not survive a 32-bit field.
  EXPECT_EQ(job->memory_bytes, 8589934592);
  EXPECT_TRUE(job->use_gpu);
  EXPECT_EQ(job->exposed_ports->at("8000"), "8000/tcp");
  EXPECT_EQ(job->max_runtime_sec, 3600);
  EXPECT_TRUE(job->checkpoint_direct);
  EXPECT_EQ(job->job_lease, "L1");
  EXPECT_EQ(job->signature_version, 2);
  EXPECT_EQ(job->job_expires, 1700000000);
  EXPECT_EQ(*job->post_start_cmds, std::vector<std::string>{"echo hi"});
  EXPECT_EQ(job->pull_id, "p1");
  EXPECT_EQ(job->network_mode, "bridge");

  // A whole number is accepted for a floating-point key.
  auto cpus = decodeJob(json::parse(R"({"cpus":4})"));
  ASSERT_TRUE(cpus.has_value());
  EXPECT_EQ(cpus->cpus, 4.0);
}

TEST(JobJsonTest, NumbersInConnectionInfoBecomeFloatingPoint) {
  // Boost.JSON parses numbers into three kinds, and the input has all of them: 8080 is a signed
  // integer, 0.5 a double, and 18446744073709551615, the largest unsigned 64-bit value, fits only
  // the unsigned kind. All have to end up as doubles.
  auto job = decodeJob(
      json::parse(R"({"connection_info":{"port":8080,"big":18446744073709551615,"ratio":0.5,)"
                  R"("nested":{"list":[1,"x",{"n":-2}]},"flag":true}})"));
  ASSERT_TRUE(job.has_value());
  const json::object& info = *job->connection_info;
  EXPECT_TRUE(info.at("port").is_double());
  EXPECT_EQ(info.at("port").get_double(), 8080.0);
  EXPECT_TRUE(info.at("big").is_double());
  // The conversion reaches nested values as well, here a number in an array and another in an
  // object within that array, while strings and booleans keep their kind.
  const json::array& list = info.at("nested").at("list").get_array();
  EXPECT_TRUE(list[0].is_double());
  EXPECT_TRUE(list[1].is_string());
  EXPECT_TRUE(list[2].at("n").is_double());
  EXPECT_TRUE(info.at("flag").is_bool());
  // Re-encoded, whole floating-point numbers read as plain integers again.
  EXPECT_EQ(core::json::serialize(info.at("nested")), R"({"list":[1,"x",{"n":-2}]})");
}

// The platform's text "-0" reads as a negative zero (core::json::parse): an integer field
// still takes it as 0, and a number inside connection_info keeps its sign, as the platform's
// signer writes it ("-0").
TEST(JobJsonTest, MinusZeroIsZeroForIntegersAndKeepsItsSignElsewhere) {
  auto v = core::json::parse(
      R"({"memory_bytes":-0,"max_runtime_sec":-0,"cpus":-0,"connection_info":{"w":-0}})");
  // core::json::parse hands back a result instead of a bare value, so it is checked before it is
  // dereferenced.
  ASSERT_TRUE(v.has_value());
  auto job = decodeJob(*v);
  ASSERT_TRUE(job.has_value()) << job.error().message();
  EXPECT_EQ(job->memory_bytes, 0);
  EXPECT_EQ(job->max_runtime_sec, 0);
  // An equality check would miss a lost sign, because -0.0 == 0.0 is true; signbit looks at the
  // sign itself.
  EXPECT_TRUE(std::signbit(job->cpus));
  EXPECT_EQ(core::json::canonical(job->connection_info->at("w")), "-0");
}

// Each message is expected to name the path to the bad value, the kind wanted and the kind found.
// List entries appear as command[1] and map entries as env.A, while a wrong top-level value has no
// path at all.
TEST(JobJsonTest, WrongTypesAreDecodeErrors) {
  struct Case {
    std::string job;
    std::string want_in_message;
  };
  // 1e3 equals 1000 but is parsed as a double, and a job's integer fields refuse it, whereas
  // decodePolicy accepts 4096.0 for an integer key. 18446744073709551615 is an integer in the text
  // but lies beyond the signed 64-bit range, so it is refused too.
  const std::vector<Case> cases = {
      {R"({"id":7})", "id: expected string, got number"},
      {R"({"cpus":"2"})", "cpus: expected number, got string"},
      {R"({"memory_bytes":1.5})", "memory_bytes: expected integer, got number"},
      {R"({"memory_bytes":1e3})", "memory_bytes: expected integer, got number"},
      {R"({"memory_bytes":18446744073709551615})", "memory_bytes: expected integer"},
      {R"({"use_gpu":"true"})", "use_gpu: expected bool, got string"},
      {R"({"command":"ls -l"})", "command: expected array, got string"},
      {R"({"command":["ls",1]})", "command[1]: expected string, got number"},
      {R"({"env":{"A":1}})", "env.A: expected string, got number"},
      {R"({"exposed_ports":[]})", "exposed_ports: expected object, got array"},
      {R"({"connection_info":"x"})", "connection_info: expected object, got string"},
      {R"([1])", "expected object, got array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job);
    auto job = decodeJob(json::parse(c.job));
    // An assertion in a loop leaves the whole test, so once a case decodes by mistake the cases
    // after it are not run.
    ASSERT_FALSE(job.has_value());
    EXPECT_EQ(job.error().code(), core::Errc::kProtocol);
    // The start and the detail are checked apart, so a case can give just part of the message, as
    // the one for the oversized integer does.
    EXPECT_EQ(job.error().message().rfind("decode job: ", 0), 0u) << job.error().message();
    EXPECT_NE(job.error().message().find(c.want_in_message), std::string::npos)
        << job.error().message();
  }
}

TEST(JobJsonTest, JobsResponseDecodesTheListAndNamesTheFailingEntry) {
  auto jobs = decodeJobsResponse(json::parse(R"({"jobs":[{"id":"a"},{"id":"b"}],"extra":1})"));
  ASSERT_TRUE(jobs.has_value());
  ASSERT_EQ(jobs->size(), 2u);
  EXPECT_EQ((*jobs)[1].id, "b");

  // A missing, null or empty list means no jobs, and so does a bare null as the whole answer.
  // Callers see one result for all four: success with an empty list.
  for (const char* empty : {R"({})", R"({"jobs":null})", R"({"jobs":[]})", "null"}) {
    SCOPED_TRACE(empty);
    auto none = decodeJobsResponse(json::parse(empty));
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
  }

  // The first entry is good, but the answer fails as a whole and no partial list comes back. The
  // index counts from 0, so jobs[1] is the second entry.
  auto bad = decodeJobsResponse(json::parse(R"({"jobs":[{"id":"a"},{"cpus":"x"}]})"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "decode jobs: jobs[1].cpus: expected number, got string");
  // "jobs:" appears twice in the message: once in the prefix for the whole answer and once as the
  // key that has the wrong type.
  auto not_list = decodeJobsResponse(json::parse(R"({"jobs":{"id":"a"}})"));
  ASSERT_FALSE(not_list.has_value());
  EXPECT_EQ(not_list.error().message(), "decode jobs: jobs: expected array, got object");
}

// modelArtifactId and modelTargetPath prefer the job's own field and turn to connection_info only
// when that field is empty. In the third case both places have a value, and "top" wins over "a1".
TEST(JobJsonTest, HelpersFallBackToConnectionInfo) {
  struct Case {
    std::string job;
    std::string batch, artifact, target;
  };
  // The last case puts a number, a boolean and a null where text is expected. The job still
  // decodes, and the helpers answer with an empty string, so callers cannot tell a wrong type from
  // a missing key.
  const std::vector<Case> cases = {
      {R"({})", "", "", ""},
      {R"({"connection_info":{"batch_job_id":"b1","artifact_id":"a1","target_path":"/m"}})", "b1",
       "a1", "/m"},
      {R"({"artifact_id":"top","target_path":"/top",)"
       R"("connection_info":{"artifact_id":"a1","target_path":"/m"}})",
       "", "top", "/top"},
      {R"({"connection_info":{"batch_job_id":5,"artifact_id":true,"target_path":null}})", "", "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job);
    auto job = decodeJob(json::parse(c.job));
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(job->batchJobId(), c.batch);
    EXPECT_EQ(job->modelArtifactId(), c.artifact);
    EXPECT_EQ(job->modelTargetPath(), c.target);
  }
}

TEST(JobJsonTest, EncodingFollowsOmitRulesAndRoundTrips) {
  // command and post_start_cmds are set but empty, and their keys are left out; env and
  // exposed_ports are unset, and they are written as null. An empty command thus comes back from a
  // round trip as an absent one, so the distinction made when decoding does not survive encoding.
  Job job;
  job.id = "j1";
  job.action = "stop";
  job.command = std::vector<std::string>{};
  job.post_start_cmds = std::vector<std::string>{};
  EXPECT_EQ(encode(toJson(job)),
            R"({"id":"j1","action":"stop","image":"","env":null,"cpus":0,"memory_bytes":0,)"
            R"("use_gpu":false,"exposed_ports":null,"max_runtime_sec":0,"checkpoint_uri":"",)"
            R"("checkpoint_direct":false,"workspace_host_path":"","job_lease":"",)"
            R"("job_signature":"","job_signature_v2":"","signature_version":0,"job_nonce":"",)"
            R"("job_expires":0,"connection_info":null,"network_mode":""})");

  job.command = std::vector<std::string>{"sleep", "1"};
  // Given with B first, but std::map keeps its keys sorted, so the text has A before B.
  job.env = std::map<std::string, std::string>{{"B", "2"}, {"A", "1"}};
  // Set but empty, and it has to come back that way: written as {}, not as null, or the comparison
  // after decoding fails.
  job.exposed_ports = std::map<std::string, std::string>{};
  job.cpus = 1.5;
  job.deploy_job_id = "d1";
  job.node_id = "n1";
  // The angle brackets and the ampersand have to appear as they are; a serializer that escapes
  // them for HTML would break the text search below.
  job.post_start_cmds = std::vector<std::string>{"echo <&>"};
  job.artifact_id = "a1";
  job.target_path = "/m";
  job.pull_id = "p1";
  // The port is a double because decoding turns numbers in connection_info into doubles. An
  // integer 8080 would come back as another kind, and the comparison at the end would not hold.
  job.connection_info = json::object{{"port", 8080.0}};
  const std::string text = encode(toJson(job));
  EXPECT_NE(text.find(R"("command":["sleep","1"],"env":{"A":"1","B":"2"},"cpus":1.5)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("deploy_job_id":"d1","node_id":"n1","post_start_cmds":["echo <&>"],)"
                      R"("artifact_id":"a1","target_path":"/m","pull_id":"p1",)"
                      R"("connection_info":{"port":8080})"),
            std::string::npos)
      << text;

  // This text is parsed with Boost's own parser, which shows that the serializer's output is
  // ordinary JSON.
  auto back = decodeJob(json::parse(text));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->command, job.command);
  EXPECT_EQ(back->env, job.env);
  EXPECT_EQ(back->exposed_ports, job.exposed_ports);
  EXPECT_EQ(back->post_start_cmds, job.post_start_cmds);
  EXPECT_EQ(back->connection_info, job.connection_info);
  EXPECT_EQ(back->pull_id, "p1");
}

TEST(PolicyJsonTest, AcceptsWholeFloatingPointNumbersForIntegerKeys) {
  // As delivered inside the heartbeat answer: every number is floating point.
  auto policy = decodePolicy(json::parse(
      R"({"reserved_gpu_util_pct":10.0,"reserved_cpu_cores":1.5,"max_tenant_ram_mb":4096.0,)"
      R"("preemption_mode":"drain","grace_period_sec":300,"trigger_disk_io_above_mbps":200,)"
      R"("billing_pause_on_preempt":true,"work_hours_from":"09:00",)"
      R"("protected_processes":["game.exe","cad.exe"]})"));
  ASSERT_TRUE(policy.has_value()) << policy.error().message();
  EXPECT_EQ(policy->reserved_gpu_util_pct, 10);
  EXPECT_EQ(policy->reserved_cpu_cores, 1.5);
  EXPECT_EQ(policy->max_tenant_ram_mb, 4096);
  EXPECT_EQ(policy->grace_period_sec, 300);
  // The other direction of the number rule: 200 is parsed as an integer and is accepted for a
  // floating-point field.
  EXPECT_EQ(policy->trigger_disk_io_above_mbps, 200.0);
  EXPECT_TRUE(policy->billing_pause_on_preempt);
  EXPECT_EQ(policy->protected_processes, (std::vector<std::string>{"game.exe", "cad.exe"}));

  // 10.5 has a fraction and 1e30 is whole but far beyond the 64-bit range, so neither can become
  // an integer. The other three texts have a value of the wrong JSON type.
  for (const char* bad :
       {R"({"reserved_vram_mb":10.5})", R"({"reserved_vram_mb":1e30})", R"({"preemption_mode":1})",
        R"({"protected_processes":"game.exe"})", R"({"work_hours_enabled":"yes"})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decodePolicy(json::parse(bad)).has_value());
  }

  // Most fields keep their defaults, so the comparison also shows that default values come through
  // encoding and decoding unchanged.
  Policy p;
  p.reserved_ram_mb = 2048;
  p.work_hours_to = "18:00";
  p.protected_processes = {"x.exe"};
  auto round = decodePolicy(json::value(toJson(p)));
  ASSERT_TRUE(round.has_value());
  EXPECT_EQ(*round, p);
}

TEST(ManifestJsonTest, PartlyDecodedManifestKeepsTheGoodFields) {
  ModelManifest m;
  // The record is passed in and filled in place, so what was decoded outlives the error.
  // total_size fails early, yet piece_size, pieces and signature after it are still read: a bad
  // field is reported without ending the work.
  auto err = decodeModelManifestInto(
      json::parse(R"({"artifact_id":"a1","name":"org/m","total_size":"big","piece_size":4,)"
                  R"("pieces":[{"index":0,"offset":0,"size":4,"sha256":"d0"},)"
                  R"({"index":1,"offset":4,"size":4,"sha256":"d1"}],"signature":"ff"})"),
      m);
  // A value here means failure, the opposite of the other decoders, whose result holds a value on
  // success.
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), "decode model manifest: total_size: expected integer, got string");
  EXPECT_EQ(m.artifact_id, "a1");
  EXPECT_EQ(m.name, "org/m");
  EXPECT_EQ(m.piece_size, 4);
  ASSERT_EQ(m.pieces.size(), 2u);
  EXPECT_EQ(m.pieces[1].offset, 4);
  EXPECT_EQ(m.pieces[1].sha256, "d1");
  EXPECT_EQ(m.signature, "ff");

  ModelManifest good;
  // m never received a total_size, so its encoding has a proper number in place of the bad text
  // and decodes without an error.
  EXPECT_FALSE(decodeModelManifestInto(json::value(toJson(m)), good).has_value());
  EXPECT_EQ(good.pieces.size(), 2u);
  // No pack format was given, so the key is left out instead of being written as an empty value.
  EXPECT_FALSE(toJson(m).contains("pack_format"));
}

TEST(WireJsonTest, RelayAndReleaseRecordsDecode) {
  // An empty object is a valid answer with nothing pending, so success alone does not mean that
  // there is a job to run.
  auto none = decodeRelayPendingResponse(json::parse("{}"));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->job.has_value());
  EXPECT_FALSE(none->ws_tunnel.has_value());

  auto pending = decodeRelayPendingResponse(json::parse(
      R"({"job":{"id":"r1","local_port":"8000","method":"POST","path":"/v1?a=b",)"
      R"("headers":{"Content-Type":"application/json"},"body_b64":"e30="},)"
      R"("ws_tunnel":{"id":"t1","host_id":"h1","local_port":"7681","subprotocol":"tty"}})"));
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->job->local_port, "8000");
  EXPECT_EQ(pending->job->headers.at("Content-Type"), "application/json");
  EXPECT_EQ(pending->ws_tunnel->subprotocol, "tty");
  // The tunnel in the text has no path key. A plain string field then stays empty, and a caller
  // cannot tell this from a path that was sent empty.
  EXPECT_EQ(pending->ws_tunnel->path, "");
  // local_port is text in this record, so the number 8000 is refused and not converted to "8000".
  EXPECT_FALSE(decodeRelayPendingResponse(json::parse(R"({"job":{"local_port":8000}})")));

  RelayCompletion c;
  c.job_id = "r1";
  c.status_code = 502;
  c.error = "dial tcp: refused";
  EXPECT_EQ(encode(toJson(c)), R"({"job_id":"r1","status_code":502,"headers":null,"body_b64":"",)"
                               R"("error":"dial tcp: refused"})");
  // With entries present, headers becomes an object instead of null. The comparison after decoding
  // does not depend on the order in which they were given.
  c.headers = {{"X-B", "2"}, {"X-A", "1"}};
  auto back = decodeRelayCompletion(json::value(toJson(c)));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->headers, c.headers);

  auto release = decodeReleaseCheckResponse(
      json::parse(R"({"update_available":true,"must_upgrade":false,"decision":"rollout",)"
                  R"("latest":{"version":"1.2.0","build_number":"77","artifact_url":"/dl/agent",)"
                  R"("checksum_sha256":"AB","rollout_percent":50,"force_upgrade":true}})"));
  ASSERT_TRUE(release.has_value());
  EXPECT_TRUE(release->update_available);
  ASSERT_TRUE(release->latest.has_value());
  EXPECT_EQ(release->latest->rollout_percent, 50);
  EXPECT_TRUE(release->latest->force_upgrade);
  // A null release reads as unset, so update_available alone is no promise that latest can be
  // dereferenced.
  auto no_latest = decodeReleaseCheckResponse(json::parse(R"({"latest":null})"));
  ASSERT_TRUE(no_latest.has_value());
  EXPECT_FALSE(no_latest->latest.has_value());

  auto peers = decodeModelPeersResponse(
      json::parse(R"({"peers":[{"host_id":"h2","relay_url":"http://10.0.0.2:9876",)"
                  R"("completed_pieces":[0,2],"token":"t","token_expires":1700000000}]})"));
  ASSERT_TRUE(peers.has_value());
  ASSERT_EQ(peers->size(), 1u);
  EXPECT_EQ((*peers)[0].completed_pieces, (std::vector<std::int64_t>{0, 2}));
  // Null stands for an empty peer list, in line with the handling of a null jobs list.
  auto no_peers = decodeModelPeersResponse(json::parse(R"({"peers":null})"));
  ASSERT_TRUE(no_peers.has_value());
  EXPECT_TRUE(no_peers->empty());
}

TEST(WireJsonTest, HeartbeatResponseRequiresObjectsForPolicies) {
  auto ok = decodeHeartbeatResponse(
      json::parse(R"({"host_id":"h1","policy":{"reserved_ram_mb":512},"relay_policy":null})"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->host_id, "h1");
  ASSERT_TRUE(ok->policy.has_value());
  // The policy is handed on as a JSON object, not as a Policy, and its numbers have already become
  // doubles. decodePolicy therefore has to accept whole floating-point numbers for its integer
  // keys.
  EXPECT_TRUE(ok->policy->at("reserved_ram_mb").is_double());
  EXPECT_FALSE(ok->relay_policy.has_value());

  // At this stage a policy only has to be an object; a wrong value inside it does not fail the
  // heartbeat and shows up when that object is decoded. A string or a list in its place fails the
  // whole answer.
  for (const char* bad :
       {R"({"host_id":5})", R"({"policy":"strict"})", R"({"relay_policy":[true]})"}) {
    SCOPED_TRACE(bad);
    auto r = decodeHeartbeatResponse(json::parse(bad));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message().rfind("decode heartbeat response: ", 0), 0u);
  }
}

TEST(WireJsonTest, HeartbeatPayloadRoundTrips) {
  ScopedTimeZone tz("XST-8");
  HeartbeatPayload p = minimalPayload();
  p.checkpoint_capable = true;
  p.kv_cache_hit_rate = 33.3;
  Snapshot s;
  // One nanosecond past the full second: if the text were rounded to milliseconds or microseconds,
  // the timestamps below would differ.
  s.timestamp = fromUnixNanos(1'700'000'000'000'000'001);
  p.resources = s;
  // The values are matched to the fields by position, so this line depends on the declared order
  // of GPUReport, with temperature_c last at 40.
  p.gpus = std::vector<GPUReport>{GPUReport{"A100", 80, "550", "12.4", 1, 5, 10, 40}};
  auto back = decodeHeartbeatPayload(json::value(toJson(p)));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->checkpoint_capable, std::optional<bool>(true));
  // The doubles are compared exactly, so the serializer has to write enough digits for 33.3 to be
  // read back as the same value.
  EXPECT_EQ(back->kv_cache_hit_rate, 33.3);
  ASSERT_TRUE(back->resources.has_value());
  EXPECT_EQ(back->resources->timestamp, s.timestamp);
  ASSERT_TRUE(back->gpus.has_value());
  EXPECT_EQ((*back->gpus)[0].gpu_model, "A100");
  EXPECT_EQ((*back->gpus)[0].temperature_c, 40);
}

}  // namespace
}  // namespace agent::client
