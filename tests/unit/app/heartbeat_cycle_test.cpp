// One heartbeat cycle: the payload it posts, its back-off, the health figures it updates and
// the policy it hands to the governance engine.

#include <gtest/gtest.h>

#include <chrono>

#include "fakes/scoped_env.hpp"
#include "governance/reasons.hpp"
#include "governance/time_window.hpp"
#include "heartbeat_fixture.hpp"
#include "telemetry/gpu_report.hpp"
#include "telemetry/inference_metrics.hpp"

namespace agent::app::testing {
namespace {

using agent::testing::ScopedEnv;

double number(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_number()) {
    ADD_FAILURE() << "no number " << key << " in " << json::serialize(o);
    return -1;
  }
  return v->to_number<double>();
}

std::string text(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) {
    ADD_FAILURE() << "no string " << key << " in " << json::serialize(o);
    return "<absent>";
  }
  return std::string(v->as_string());
}

TEST_F(HeartbeatTest, AcceptingHostPostsItsFactsSnapshotAndGpus) {
  ScopedEnv region("ORVANE_HOST_REGION", std::nullopt);
  ScopedEnv kv("ORVANE_KV_CACHE_HIT_RATE", std::nullopt);

  ASSERT_TRUE(cycle());
  const auto beats = heartbeats();
  ASSERT_EQ(beats.size(), 1u);
  const json::object& hb = beats[0];

  EXPECT_EQ(text(hb, "hostname"), "pc-test");
  EXPECT_EQ(text(hb, "os_type"), "linux");
  EXPECT_EQ(hb.at("cpu_cores"), 4);
  EXPECT_EQ(hb.at("ram_gb"), 16);  // 16.9 GiB, truncated
  EXPECT_EQ(text(hb, "status"), "online");
  EXPECT_EQ(hb.at("max_jobs"), 3);
  EXPECT_EQ(hb.at("accepting_jobs"), true);
  EXPECT_EQ(hb.at("inflight_requests"), 0);  // no relay client
  EXPECT_EQ(text(hb, "region"), "cn-default");
  // Nothing to report: no reason, no alert; no inference server and no override: no KV keys.
  for (const char* key :
       {"preemption_reason", "agent_alert", "kv_cache_hit_rate", "lmcache_blocks_cached"}) {
    EXPECT_FALSE(hb.contains(key)) << key;
  }
  ASSERT_TRUE(hb.contains("checkpoint_capable"));
  EXPECT_EQ(hb.at("checkpoint_capable"), false);

  // The snapshot: the live sample, the GPU totals and the shareable figures under the
  // built-in policy at 20:00 (no work-hours reserve).
  const json::object& res = hb.at("resources").as_object();
  EXPECT_EQ(number(res, "host_ram_total_mb"), 32768);
  EXPECT_EQ(number(res, "host_ram_used_mb"), 4096);
  EXPECT_EQ(number(res, "host_cpu_util_pct"), 5);
  EXPECT_EQ(number(res, "host_gpu_mem_total_mb"), 24576);
  EXPECT_EQ(number(res, "disk_total_bytes"), static_cast<double>(1000LL << 30));
  EXPECT_EQ(number(res, "shareable_ram_mb"), 16384);          // min(32768 - 4096 - 8192, 16384)
  EXPECT_DOUBLE_EQ(number(res, "shareable_cpu_cores"), 1.8);  // 4 - 2 - 5 % of 4
  EXPECT_EQ(number(res, "shareable_gpu_util_pct"), 60);
  EXPECT_FALSE(res.contains("preemption_reason"));

  const json::array& gpus = hb.at("gpus").as_array();
  ASSERT_EQ(gpus.size(), 1u);
  // oneGpu(): "Test GPU 24G" is no known model, so it is reported by its own name.
  const json::object& gpu = gpus[0].as_object();
  EXPECT_EQ(text(gpu, "gpu_model"), "GPU-Test-GPU-24G");
  EXPECT_EQ(gpu.at("vram_gb"), 24);  // 24576 MiB
  EXPECT_EQ(text(gpu, "driver_version"), "550.1");
  EXPECT_EQ(text(gpu, "cuda_version"), "12.4");
  EXPECT_EQ(statuses().size(), 0u);
}

TEST_F(HeartbeatTest, InflightRequestsComeFromTheRelayCount) {
  HeartbeatDeps d = deps();
  d.inflight_requests = [] { return std::int64_t{7}; };
  ASSERT_TRUE(core::runBlocking(heartbeatCycle(ctx_, std::move(d), &state_)));
  EXPECT_EQ(lastHeartbeat().at("inflight_requests"), 7);
}

// The heartbeat's preemption_reason is the snapshot's, or the decision's reason when the
// snapshot carries none; status follows the decision's acceptance.
TEST_F(HeartbeatTest, StatusAndPreemptionReasonFollowTheDecision) {
  struct Case {
    const char* name;
    std::function<void(HeartbeatTest&)> setup;
    const char* status;
    const char* reason;           // nullptr: key absent
    const char* snapshot_reason;  // nullptr: key absent
  };
  const std::vector<Case> cases = {
      {"owner away, quiet host", [](HeartbeatTest&) {}, "online", nullptr, nullptr},
      {"owner typing", [](HeartbeatTest& t) { t.activity_ = ownerTyping(); }, "busy",
       governance::reason::kUserActive, governance::reason::kUserActive},
      {"outside the available hours: only the decision has a reason",
       [](HeartbeatTest& t) {
         governance::GovernanceSettings s = t.settings_;
         s.available_windows = {governance::DailyWindow{9 * 60, 17 * 60}};
         t.settings_ = s;
         t.rebuildEngine();
       },
       "busy", governance::reason::kOutsideAvailableHours, nullptr},
      {"too little to share: only the decision has a reason",
       [](HeartbeatTest& t) {
         t.live_.ram_used_bytes = 31LL << 30;  // RAM pct 97: nothing shareable
         t.gpus_.utilization = 95;             // GPU busy: no GPU share
       },
       "busy", governance::reason::kShareableTooLow, nullptr},
      {"at capacity",
       [](HeartbeatTest& t) {
         for (const char* id : {"j1", "j2", "j3"}) t.tenants_.add(id);
       },
       "busy", governance::reason::kMaxConcurrency, governance::reason::kMaxConcurrency},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeartbeatTest& t = *this;
    t.tenants_.reset();
    t.settings_ = governance::GovernanceSettings{};
    t.settings_.max_concurrent_jobs = 3;
    t.rebuildEngine();
    t.activity_ = ownerAway();
    t.live_ = quietLive();
    t.gpus_ = oneGpu();
    c.setup(t);
    platform_.clearRequests();

    ASSERT_TRUE(cycle());
    const json::object hb = lastHeartbeat();
    EXPECT_EQ(text(hb, "status"), c.status);
    EXPECT_EQ(hb.at("accepting_jobs"), std::string(c.status) == "online");
    if (c.reason) {
      EXPECT_EQ(text(hb, "preemption_reason"), c.reason);
    } else {
      EXPECT_FALSE(hb.contains("preemption_reason"));
    }
    const json::object& res = hb.at("resources").as_object();
    if (c.snapshot_reason) {
      EXPECT_EQ(text(res, "preemption_reason"), c.snapshot_reason);
    } else {
      EXPECT_FALSE(res.contains("preemption_reason"));
    }
  }
}

TEST_F(HeartbeatTest, RegionIsTheTrimmedVariableOrTheDefault) {
  struct Case {
    std::optional<std::string> env;
    std::string region;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "cn-default"},
      {"", "cn-default"},
      {" \t ", "cn-default"},
      {"  eu-west-1\t", "eu-west-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("<unset>"));
    ScopedEnv env("ORVANE_HOST_REGION", c.env);
    EXPECT_EQ(hostRegion(), c.region);
    platform_.clearRequests();
    ASSERT_TRUE(cycle());
    EXPECT_EQ(text(lastHeartbeat(), "region"), c.region);
  }
}

TEST_F(HeartbeatTest, KvFiguresFromTheInferenceServersOrTheOverride) {
  // An inference server published by a job, listed twice: probed once.
  client::testing::FakePlatform server;
  const std::string page =
      "# TYPE vllm:gpu_prefix_cache_hit_rate gauge\n"
      "vllm:gpu_prefix_cache_hit_rate{model_name=\"m\"} 0.25\n"
      "lmcache:local_cache_usage_blocks 42\n";
  server.reply("/metrics", 200, page);
  const std::string port = server.url().substr(server.url().rfind(':') + 1);

  {
    ScopedEnv kv("ORVANE_KV_CACHE_HIT_RATE", std::nullopt);
    tenants_.published_ports = {port, port};
    ASSERT_TRUE(cycle());
    const json::object hb = lastHeartbeat();
    // The gauge's fraction 0.25 is reported in percent; the block count as served.
    EXPECT_DOUBLE_EQ(number(hb, "kv_cache_hit_rate"), 25.0);
    EXPECT_EQ(number(hb, "lmcache_blocks_cached"), 42);
    EXPECT_EQ(server.requests().size(), 1u);
  }
  {
    // No server answers: the override supplies the hit rate, no block count.
    ScopedEnv kv("ORVANE_KV_CACHE_HIT_RATE", "37.5");
    tenants_.published_ports = {};
    ASSERT_TRUE(cycle());
    const json::object hb = lastHeartbeat();
    EXPECT_DOUBLE_EQ(number(hb, "kv_cache_hit_rate"), 37.5);
    EXPECT_FALSE(hb.contains("lmcache_blocks_cached"));
  }
  {
    ScopedEnv kv("ORVANE_KV_CACHE_HIT_RATE", std::nullopt);
    ASSERT_TRUE(cycle());
    const json::object hb = lastHeartbeat();
    EXPECT_FALSE(hb.contains("kv_cache_hit_rate"));
    EXPECT_FALSE(hb.contains("lmcache_blocks_cached"));
  }
}

// Failures back off (interval, doubled, at most 45 s); a success keeps the back-off; each
// cycle waits the back-off before it measures or sends. The reconcile alert goes out until
// the first success; the health endpoint's heartbeat time moves only on success.
TEST_F(HeartbeatTest, BackOffAlertAndHeartbeatTimeAcrossFailuresAndSuccess) {
  cfg_.heartbeat_interval = 50ms;
  state_.reconcile_alert = "container reconcile failed: docker gone";
  const std::string path = client::kHeartbeatPath;

  struct Step {
    int status;
    std::chrono::milliseconds backoff_after;
    bool alert_sent;
    bool heartbeat_time_set;
  };
  const std::vector<Step> steps = {
      {503, 50ms, true, false},  {503, 100ms, true, false},
      {200, 100ms, true, true},  // the success keeps the back-off and clears the alert
      {200, 100ms, false, true}, {500, 200ms, false, true},  // and the next failure doubles it
  };
  std::size_t sent = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    const Step& s = steps[i];
    platform_.reply(path, s.status, s.status == 200 ? "{\"host_id\":\"host-7\"}" : "down");
    const auto before = std::chrono::system_clock::now();
    ASSERT_TRUE(cycle());
    const auto beats = heartbeats();
    ASSERT_EQ(beats.size(), ++sent);
    EXPECT_EQ(beats.back().contains("agent_alert"), s.alert_sent);
    if (s.alert_sent) {
      EXPECT_EQ(text(beats.back(), "agent_alert"), "container reconcile failed: docker gone");
    }
    EXPECT_EQ(state_.backoff, s.backoff_after);
    EXPECT_EQ(state_.reconcile_alert.empty(), !s.alert_sent || s.status == 200);
    if (s.heartbeat_time_set) {
      EXPECT_GE(
          stats_.lastHeartbeat(),
          std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count() - 1);
    } else {
      EXPECT_EQ(stats_.lastHeartbeat(), 0);
    }
  }
  EXPECT_GE(countLogs("heartbeat failed", {"error=\"POST /api/v1/agent/heartbeat: 503 down\""}), 2);
}

TEST_F(HeartbeatTest, BackOffWaitComesFirstAndAnEndedContextSendsNothing) {
  stats_.setJobsRunning(42);
  tenants_.add("job-1");
  state_.backoff = 30s;

  core::Context cancelled = core::Context::background().withCancel();
  cancelled.cancel();
  EXPECT_FALSE(cycle(cancelled));

  // A context that ends while the cycle waits its 30 s back-off.
  EXPECT_FALSE(cycle(core::Context::background().withTimeout(100ms)));

  EXPECT_TRUE(platform_.requests().empty());
  EXPECT_TRUE(tenants_.calls().empty());
  EXPECT_TRUE(seen_policies_.empty());  // nothing was evaluated
  EXPECT_EQ(stats_.jobsRunning(), 42);
  EXPECT_EQ(stats_.latestResources(), nullptr);
  EXPECT_EQ(state_.backoff, 30s);
}

TEST_F(HeartbeatTest, HealthFiguresAreUpdatedEveryCycle) {
  tenants_.add("job-1").skip_idle_pause = true;
  tenants_.add("job-2").skip_idle_pause = true;
  tenants_.running_count = 2;
  platform_.reply(client::kHeartbeatPath, 503, "down");  // stored even when the post fails

  ASSERT_TRUE(cycle());
  auto snap = stats_.latestResources();
  ASSERT_NE(snap, nullptr);
  EXPECT_EQ(stats_.jobsRunning(), 2);
  EXPECT_EQ(snap->host_ram_total_mb, 32768);
  EXPECT_EQ(stats_.lastHeartbeat(), 0);
  // The stored snapshot is the one that was sent.
  const json::object res = lastHeartbeat().at("resources").as_object();
  EXPECT_EQ(number(res, "shareable_ram_mb"), static_cast<double>(snap->shareable_ram_mb));

  // A fresh copy each cycle.
  tenants_.running_count = 1;
  live_.ram_used_bytes = 8LL << 30;
  cfg_.heartbeat_interval = 1ms;
  state_.backoff = 1ms;
  ASSERT_TRUE(cycle());
  auto next = stats_.latestResources();
  ASSERT_NE(next, nullptr);
  EXPECT_NE(next, snap);
  EXPECT_EQ(next->host_ram_used_mb, 8192);
  EXPECT_EQ(snap->host_ram_used_mb, 4096);
  EXPECT_EQ(stats_.jobsRunning(), 1);
}

TEST_F(HeartbeatTest, PlatformPolicyReachesTheEngineAfterASuccessfulHeartbeat) {
  json::object policy = platformPolicy();
  policy["max_tenant_ram_mb"] = 1000;
  policy["max_tenant_cpu_cores"] = 0.5;

  // A refused heartbeat brings no policy.
  platform_.reply(client::kHeartbeatPath, 503, answerWithPolicy(policy));
  ASSERT_TRUE(cycle());
  EXPECT_EQ(number(lastHeartbeat().at("resources").as_object(), "shareable_ram_mb"), 16384);

  platform_.reply(client::kHeartbeatPath, 200, answerWithPolicy(policy));
  cfg_.heartbeat_interval = 1ms;
  state_.backoff = 1ms;
  ASSERT_TRUE(cycle());  // computed under the built-in policy, brings the platform's
  EXPECT_EQ(number(lastHeartbeat().at("resources").as_object(), "shareable_ram_mb"), 16384);
  ASSERT_TRUE(cycle());
  const json::object res = lastHeartbeat().at("resources").as_object();
  EXPECT_EQ(number(res, "shareable_ram_mb"), 1000);
  EXPECT_DOUBLE_EQ(number(res, "shareable_cpu_cores"), 0.5);

  ASSERT_EQ(seen_policies_.size(), 3u);
  EXPECT_EQ(seen_policies_[0], telemetry::defaultPolicy());
  EXPECT_EQ(seen_policies_[1], telemetry::defaultPolicy());
  EXPECT_EQ(seen_policies_[2].max_tenant_ram_mb, 1000);
  EXPECT_EQ(seen_policies_[2], client_.policy());
}

TEST_F(HeartbeatTest, OfflinePayloadCarriesOnlyTheIdentity) {
  const client::HeartbeatPayload p = offlinePayload(cfg_, info_, oneGpu());
  EXPECT_EQ(p.hostname, "pc-test");
  EXPECT_EQ(p.os_type, "linux");
  EXPECT_EQ(p.cpu_cores, 4);
  EXPECT_EQ(p.ram_gb, 16);
  EXPECT_EQ(p.status, "offline");
  EXPECT_EQ(p.max_jobs, 3);
  EXPECT_FALSE(p.accepting_jobs);
  EXPECT_EQ(p.inflight_requests, 0);
  EXPECT_EQ(p.checkpoint_capable, std::optional<bool>(false));
  EXPECT_FALSE(p.resources.has_value());
  ASSERT_TRUE(p.gpus.has_value());
  EXPECT_EQ(p.gpus->size(), 1u);
  EXPECT_TRUE(p.preemption_reason.empty());
  EXPECT_TRUE(p.agent_alert.empty());
  EXPECT_TRUE(p.region.empty());
  EXPECT_EQ(p.kv_cache_hit_rate, 0);
  EXPECT_EQ(p.lmcache_blocks_cached, 0);
}

}  // namespace
}  // namespace agent::app::testing
