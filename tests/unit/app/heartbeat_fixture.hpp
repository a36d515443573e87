#pragma once

// One heartbeat cycle wired to real parts where they can run here: the platform client
// against a scripted loopback platform, a governance engine on a simulated clock and owner,
// the real shareable-capacity computation, a real health::Stats and the real inference
// probe. The container executor is a scripted stand-in (no Docker in unit tests), and the
// host probes return fixed figures (no nvidia-smi, no /proc).

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>

#include "app/heartbeat.hpp"
#include "client/client.hpp"
#include "core/async.hpp"
#include "core/log.hpp"
#include "governance/engine.hpp"
#include "health/health.hpp"
#include "jobs/job_reporter.hpp"
#include "jobs/job_table.hpp"
#include "telemetry/inference_probe.hpp"
#include "telemetry/snapshot.hpp"
#include "telemetry/tenant_control.hpp"
#include "unit/client/fake_platform.hpp"

namespace agent::app::testing {

namespace json = boost::json;
using namespace std::chrono_literals;

// The executor as the heartbeat sees it: scripted jobs, recorded calls.
class FakeTenants final : public telemetry::TenantControl {
 public:
  struct Job {
    std::string id;
    bool skip_idle_pause = false;
    bool container_paused = false;
    std::optional<core::Error> pause_error;
    std::optional<core::Error> unpause_error;
  };

  Job& add(std::string id) {
    Job j;
    j.id = std::move(id);
    jobs_.push_back(std::move(j));
    return jobs_.back();
  }
  Job& job(const std::string& id) {
    for (auto& j : jobs_) {
      if (j.id == id) return j;
    }
    ADD_FAILURE() << "no job " << id;
    static Job missing;
    return missing;
  }
  void reset() {
    jobs_.clear();
    published_ports.clear();
    stats = {};
    running_count.reset();
    clearCalls();
  }
  // "pause <id>", "unpause <id>", "inspect <id>" in call order.
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void clearCalls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

  std::vector<std::string> published_ports;
  telemetry::TenantStats stats;
  std::optional<int> running_count;  // default: the number of jobs
  // Called after the exemption question for a job (the executor's work can end a job there).
  std::function<void(const std::string&)> on_skip_idle_pause;

  void remove(const std::string& id) {
    for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
      if (it->id == id) {
        jobs_.erase(it);
        return;
      }
    }
  }

  std::vector<std::string> runningJobIds() override {
    std::vector<std::string> ids;
    for (const auto& j : jobs_) ids.push_back(j.id);
    return ids;
  }
  int activeJobCount() override { return static_cast<int>(jobs_.size()); }
  int runningCount() override { return running_count.value_or(static_cast<int>(jobs_.size())); }
  boost::asio::awaitable<bool> skipIdlePause(core::Context, std::string job_id) override {
    const bool skip = job(job_id).skip_idle_pause;
    if (on_skip_idle_pause) on_skip_idle_pause(job_id);
    co_return skip;
  }
  boost::asio::awaitable<bool> isContainerPaused(core::Context, std::string job_id) override {
    record("inspect " + job_id);
    co_return job(job_id).container_paused;
  }
  boost::asio::awaitable<core::Result<void>> pauseJob(core::Context, std::string job_id) override {
    record("pause " + job_id);
    Job& j = job(job_id);
    if (j.pause_error) co_return core::fail(*j.pause_error);
    j.container_paused = true;
    co_return core::ok();
  }
  boost::asio::awaitable<core::Result<void>> unpauseJob(core::Context,
                                                        std::string job_id) override {
    record("unpause " + job_id);
    Job& j = job(job_id);
    if (j.unpause_error) co_return core::fail(*j.unpause_error);
    j.container_paused = false;
    co_return core::ok();
  }
  boost::asio::awaitable<telemetry::TenantStats> tenantStats(core::Context) override {
    co_return stats;
  }
  std::vector<std::string> publishedHostPorts() override { return published_ports; }

 private:
  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }

  std::deque<Job> jobs_;
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// A quiet host: 4 logical CPUs, 32 GiB with 4 GiB used, idle CPU, half-empty disk, one GPU.
inline platform::LiveMetrics quietLive() {
  platform::LiveMetrics m;
  m.cpu_util_pct = 5;
  m.ram_bytes = 32LL << 30;
  m.ram_used_bytes = 4LL << 30;
  m.disk_total_bytes = 1000LL << 30;
  m.disk_free_bytes = 500LL << 30;
  m.disk_used_pct = 50;
  return m;
}

inline telemetry::GPUInfo oneGpu() {
  telemetry::GPUInfo g;
  g.available = true;
  g.count = 1;
  g.names = {"Test GPU 24G"};
  g.driver = "550.1";
  g.cuda_version = "12.4";
  g.utilization = 3;
  g.memory_used_mb = 500;
  g.memory_total_mb = 24576;
  g.temperature_c = 40;
  return g;
}

// The owner away from an unlocked PC on mains power, or typing.
inline platform::UserActivity ownerAway() {
  platform::UserActivity a;
  a.idle_seconds = 100000;
  return a;
}
inline platform::UserActivity ownerTyping() {
  platform::UserActivity a;
  a.idle_seconds = 5;
  return a;
}

// A heartbeat answer carrying a sharing policy.
inline std::string answerWithPolicy(const json::object& policy) {
  json::object o;
  o["host_id"] = "host-7";
  o["policy"] = policy;
  return json::serialize(o);
}

// The agent's built-in policy as the platform would send it, to be changed by a test.
inline json::object platformPolicy() {
  client::Policy p = telemetry::defaultPolicy();
  json::object o;
  o["reserved_gpu_util_pct"] = p.reserved_gpu_util_pct;
  o["reserved_vram_mb"] = p.reserved_vram_mb;
  o["reserved_cpu_cores"] = p.reserved_cpu_cores;
  o["reserved_ram_mb"] = p.reserved_ram_mb;
  o["max_tenant_gpu_util_pct"] = p.max_tenant_gpu_util_pct;
  o["max_tenant_cpu_cores"] = p.max_tenant_cpu_cores;
  o["max_tenant_ram_mb"] = p.max_tenant_ram_mb;
  o["preemption_mode"] = p.preemption_mode;
  o["grace_period_sec"] = p.grace_period_sec;
  o["trigger_host_gpu_above"] = p.trigger_host_gpu_above;
  o["trigger_host_ram_above_pct"] = p.trigger_host_ram_above_pct;
  o["trigger_host_cpu_above_pct"] = p.trigger_host_cpu_above_pct;
  o["trigger_disk_free_below_pct"] = p.trigger_disk_free_below_pct;
  o["work_hours_enabled"] = p.work_hours_enabled;
  o["work_hours_extra_reserve_pct"] = p.work_hours_extra_reserve_pct;
  return o;
}

// Members are public: case tables set up the fixture through plain functions.
class HeartbeatTest : public ::testing::Test {
 public:
  HeartbeatTest() {
    cfg_.host_key = "hk-test";
    cfg_.server_url = platform_.url();
    cfg_.max_concurrent_jobs = 3;
    cfg_.heartbeat_interval = 30s;

    info_.hostname = "pc-test";
    info_.os = "linux";
    info_.arch = "amd64";
    info_.cpu_cores = 4;
    info_.ram_bytes = (16LL << 30) + (900LL << 20);  // 16.9 GiB: ram_gb 16

    settings_.max_concurrent_jobs = cfg_.max_concurrent_jobs;
    rebuildEngine();
  }

  void SetUp() override {
    core::log::setSink([this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_lines_.emplace_back(line);
    });
  }
  void TearDown() override { core::log::setSink({}); }

  // (Re)builds the engine from settings_ (availability windows, idle times): the simulated
  // clock and owner of this fixture, the real shareable computation on 4 CPUs, the built-in
  // default policy. Every policy the engine computes with is recorded.
  void rebuildEngine() {
    governance::EngineDeps deps;
    deps.clock = [this] { return governance::ClockReading{now_, minute_of_day_}; };
    deps.sample_activity = [this] { return activity_; };
    deps.compute_shareable = [this](client::Snapshot s, const client::Policy& policy,
                                    bool work_hours) {
      seen_policies_.push_back(policy);
      return telemetry::computeShareable(std::move(s), policy, work_hours, info_.cpu_cores);
    };
    deps.default_policy = telemetry::defaultPolicy();
    engine_ = std::make_unique<governance::Engine>(settings_, std::move(deps));
  }

  HeartbeatDeps deps() {
    HeartbeatDeps d;
    d.cfg = &cfg_;
    d.info = &info_;
    d.client = &client_;
    d.reporter = &reporter_;
    d.engine = engine_.get();
    d.tenants = &tenants_;
    d.inference = &inference_;
    d.stats = &stats_;
    d.blocking = &pool_;
    d.probes.detect_gpus = [this](const core::Context&) { return gpus_; };
    d.probes.collect_live = [this](const platform::Info& info) {
      EXPECT_EQ(info.hostname, info_.hostname);
      return live_;
    };
    return d;
  }

  // Runs one cycle with the fixture's context; true when a heartbeat was attempted.
  bool cycle() { return cycle(ctx_); }
  bool cycle(core::Context ctx) {
    HeartbeatDeps d = deps();
    return core::runBlocking(heartbeatCycle(std::move(ctx), std::move(d), &state_));
  }

  // Recorded requests of one path, their bodies parsed.
  std::vector<json::object> bodies(const std::string& path) {
    std::vector<json::object> out;
    for (const auto& req : platform_.requests()) {
      if (req.path != path) continue;
      auto v = json::parse(req.body);
      out.push_back(v.as_object());
    }
    return out;
  }
  std::vector<json::object> heartbeats() { return bodies(client::kHeartbeatPath); }
  json::object lastHeartbeat() {
    auto all = heartbeats();
    EXPECT_FALSE(all.empty());
    return all.empty() ? json::object{} : all.back();
  }
  std::vector<json::object> statuses() { return bodies(client::kJobStatusPath); }
  // "<job_id> <status>" of every status report, in order.
  std::vector<std::string> statusLines() {
    std::vector<std::string> out;
    for (const auto& b : statuses()) {
      out.push_back(std::string(b.at("job_id").as_string()) + " " +
                    std::string(b.at("status").as_string()));
    }
    return out;
  }

  std::vector<std::string> logLines() {
    std::lock_guard lock(log_mu_);
    return log_lines_;
  }
  // Log lines with this message that contain every one of `parts`.
  int countLogs(const std::string& msg, const std::vector<std::string>& parts = {}) {
    int n = 0;
    for (const auto& line : logLines()) {
      if (line.find("msg=\"" + msg + "\"") == std::string::npos) continue;
      bool all = true;
      for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
      if (all) ++n;
    }
    return n;
  }

  void advance(std::chrono::seconds d) { now_ += d; }

  client::testing::FakePlatform platform_;
  config::Config cfg_;
  platform::Info info_;
  client::Client client_{platform_.url(), "hk-test"};
  jobs::JobTable table_;
  jobs::ClientStatusSink sink_{&client_};
  jobs::JobReporter reporter_{&sink_, &table_};
  governance::GovernanceSettings settings_;
  std::unique_ptr<governance::Engine> engine_;
  FakeTenants tenants_;
  telemetry::InferenceProbe inference_;
  health::Stats stats_;
  boost::asio::thread_pool pool_{2};
  HeartbeatState state_;
  core::Context ctx_;

  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
  int minute_of_day_ = 20 * 60;  // 20:00, outside the default work hours
  platform::UserActivity activity_ = ownerAway();
  platform::LiveMetrics live_ = quietLive();
  telemetry::GPUInfo gpus_ = oneGpu();
  std::vector<client::Policy> seen_policies_;

  std::mutex log_mu_;
  std::vector<std::string> log_lines_;
};

}  // namespace agent::app::testing
