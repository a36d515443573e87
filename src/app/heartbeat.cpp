/*
 * Runs the periodic cycle that measures the host, applies the engine's decision to the running
 * tenant jobs and then tells the platform the outcome. heartbeatLoop paces heartbeatCycle, which
 * gets its facts from measureAndEvaluate, hands each running job to actOnJob and builds the
 * payload last, so pauses and resumes have been tried before the heartbeat goes out. The engine
 * keeps the pause marks that actOnJob reads and sets, and HeartbeatState carries the alert from
 * one cycle to the next. GPU detection and the engine's evaluation go to a thread pool, which
 * keeps the coroutine's own executor free meanwhile.
 */
#include "app/heartbeat.hpp"

#include <algorithm>
#include <cstdlib>

#include <boost/asio/steady_timer.hpp>
#include <boost/json/object.hpp>

#include "checkpoint/capability.hpp"
#include "core/async.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/host.hpp"
#include "telemetry/gpu_probe.hpp"
#include "telemetry/gpu_report.hpp"
#include "telemetry/gpu_totals.hpp"
#include "telemetry/snapshot.hpp"

namespace agent::app {

namespace log = core::log;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::nanoseconds kMaxHeartbeatBackoff = 45s;

// Shifting by 30 bits divides by 2^30 and rounds down: 16,500,000,000 bytes become 15.
std::int64_t ramGb(const platform::Info& info) { return info.ram_bytes >> 30; }

boost::json::object reasonInfo(const std::string& reason) {
  boost::json::object o;
  o["reason"] = reason;
  return o;
}

}  // namespace

HostProbes realHostProbes() {
  HostProbes p;
  p.detect_gpus = [](const core::Context& ctx) { return telemetry::detectGPUs(ctx); };
  p.collect_live = [](const platform::Info& info) { return platform::collectLive(info); };
  return p;
}

// Read again on every call, so each heartbeat looks at the environment anew. A variable holding
// only spaces counts as unset.
std::string hostRegion() {
  if (const char* env = std::getenv("ORVANE_HOST_REGION")) {
    auto v = core::trimSpace(env);
    if (!v.empty()) return std::string(v);
  }
  return "cn-default";
}

// With an interval of 20 s, repeated calls starting from 0 give 20 s, 40 s and then 45 s. The cap
// applies to the first step too, so an interval of 60 s starts at 45 s.
std::chrono::nanoseconds nextHeartbeatBackoff(std::chrono::nanoseconds current,
                                              std::chrono::nanoseconds interval) {
  auto next = current > 0ns ? current * 2 : interval;
  return std::min(next, kMaxHeartbeatBackoff);
}

// The search covers ports already added as well as the fixed three, so {"8080", "9000", "9000"}
// yields 8000, 11434, 8080, 9000.
std::vector<std::string> probePorts(const std::vector<std::string>& published) {
  std::vector<std::string> ports{"8000", "11434", "8080"};
  for (const auto& p : published) {
    if (std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);
  }
  return ports;
}

// Measures no GPUs itself: the caller passes in a reading it already has. The region, resources
// and reason fields keep the payload's defaults.
client::HeartbeatPayload offlinePayload(const config::Config& cfg, const platform::Info& info,
                                        const telemetry::GPUInfo& gpus) {
  client::HeartbeatPayload p;
  p.hostname = info.hostname;
  p.os_type = info.os;
  p.cpu_cores = info.cpu_cores;
  p.ram_gb = ramGb(info);
  p.status = "offline";
  p.max_jobs = cfg.max_concurrent_jobs;
  p.accepting_jobs = false;
  p.inflight_requests = 0;
  p.checkpoint_capable = checkpoint::checkpointCapable();
  p.gpus = telemetry::gpusFromInfo(gpus);
  return p;
}

namespace {

// Acts on one running job according to the decision (the per-job table of the loop).
boost::asio::awaitable<void> actOnJob(core::Context ctx, const HeartbeatDeps& d,
                                      const governance::Decision& decision,
                                      const std::string& reason, const std::string& job_id) {
  auto* engine = d.engine;
  // Asked before the running list is read again, because this await can suspend and the job may
  // end in the meantime.
  bool exempt = co_await d.tenants->skipIdlePause(ctx, job_id);
  // The list was taken when the cycle measured; a job that ended since (a stop finished
  // meanwhile) is left alone: a "draining" or "paused" after its final status would show it
  // as alive again at the platform.
  const std::vector<std::string> now_running = d.tenants->runningJobIds();
  if (std::find(now_running.begin(), now_running.end(), job_id) == now_running.end()) co_return;
  // An exempt job ignores decision.action altogether: even under a pause decision it is only ever
  // unpaused here.
  if (exempt) {
    bool paused = engine->isPaused(job_id);
    // The engine's mark comes first as the cheap answer. Asking about the container itself also
    // finds a pause for which the engine holds no mark.
    if (!paused) paused = co_await d.tenants->isContainerPaused(ctx, job_id);
    if (!paused) co_return;
    auto r = co_await d.tenants->unpauseJob(ctx, job_id);
    // The helper's verdict counts here, not r itself. On a false verdict the engine's mark stays
    // unchanged, so a later cycle still finds the job paused and can try again.
    if (!governance::unpauseCountsAsResumed(r)) {
      log::warn("恢复常驻任务失败", {{log::keys::kJobId, job_id}, {log::keys::kError, r.error()}});
      co_return;
    }
    engine->markResumed(job_id);
    log::info("常驻任务已解除暂停",
              {{log::keys::kJobId, job_id}, {log::keys::kReason, decision.reason}});
    bool reported = co_await d.reporter->report(ctx, job_id, client::status::kResumed, "", {},
                                                "上报任务恢复状态失败");
    (void)reported;
    co_return;
  }

  switch (decision.action) {
    case governance::Action::kDrain: {
      bool reported = co_await d.reporter->report(ctx, job_id, client::status::kDraining, "",
                                                  reasonInfo(reason), "上报任务排空状态失败");
      (void)reported;
      break;
    }
    case governance::Action::kPause: {
      // A job already marked as paused skips the container call but still reaches the report
      // below, so each further pause decision passes the current reason to the reporter.
      if (!engine->isPaused(job_id)) {
        auto r = co_await d.tenants->pauseJob(ctx, job_id);
        if (!r) {
          log::warn("暂停租户任务失败",
                    {{log::keys::kJobId, job_id}, {log::keys::kError, r.error()}});
          // Leaving before the mark and the report keeps both truthful: the job still runs, and
          // the next pause decision tries again.
          co_return;
        }
        engine->markPaused(job_id);
        log::info("租户任务已暂停（保障您的工作）",
                  {{log::keys::kJobId, job_id}, {log::keys::kReason, decision.reason}});
      }
      bool reported = co_await d.reporter->report(ctx, job_id, client::status::kPaused, "",
                                                  reasonInfo(reason), "上报任务暂停状态失败");
      (void)reported;
      break;
    }
    case governance::Action::kResume: {
      // Only jobs the engine has marked as paused are resumed in this branch; a container paused
      // without a mark is left as it is.
      if (!engine->isPaused(job_id)) break;
      auto r = co_await d.tenants->unpauseJob(ctx, job_id);
      if (!governance::unpauseCountsAsResumed(r)) {
        log::warn("恢复租户任务失败",
                  {{log::keys::kJobId, job_id}, {log::keys::kError, r.error()}});
        co_return;
      }
      bool reported = co_await d.reporter->report(ctx, job_id, client::status::kResumed, "", {},
                                                  "上报任务恢复状态失败");
      (void)reported;
      engine->markResumed(job_id);
      log::info("租户任务已恢复", {{log::keys::kJobId, job_id}});
      break;
    }
    case governance::Action::kMigrate: {
      auto info = reasonInfo(reason);
      // Migration uses the same draining status as a plain drain, so this entry is what sets the
      // two apart in the report's details.
      info["request_migration"] = true;
      bool reported = co_await d.reporter->report(ctx, job_id, client::status::kDraining, "", info,
                                                  "请求任务迁移失败");
      (void)reported;
      break;
    }
    // These actions concern new work, so running jobs are left untouched. With no default label, a
    // compiler that checks enum switches can point out an action added later.
    case governance::Action::kAccept:
    case governance::Action::kReject:
    case governance::Action::kNone:
      break;
  }
}

}  // namespace

boost::asio::awaitable<HostEvaluation> measureAndEvaluate(core::Context ctx, HostProbes probes,
                                                          const platform::Info* info,
                                                          telemetry::TenantControl* tenants,
                                                          governance::Engine* engine,
                                                          boost::asio::thread_pool* blocking) {
  HostEvaluation out;
  auto detect = probes.detect_gpus;
  // The probe and the context are captured by copy, so the job running on the pool does not refer
  // back to this coroutine's locals.
  auto detect_job = [detect, ctx] { return detect(ctx); };
  out.gpus = co_await core::offload(*blocking, std::move(detect_job));
  platform::LiveMetrics live = probes.collect_live(*info);
  telemetry::TenantStats tenant_stats = co_await tenants->tenantStats(ctx);
  // The IDs and the count are read one after the other with no await between them, after the
  // tenant statistics have come in, so this coroutine does not suspend between the two reads.
  out.running = tenants->runningJobIds();
  const int active = tenants->activeJobCount();

  client::Snapshot collected = telemetry::collectSnapshot(
      live, tenant_stats, telemetry::gpuTotals(out.gpus), std::chrono::system_clock::now());
  // The engine samples the owner's activity and the process list (child processes, /proc).
  auto evaluate_job = [engine, active, collected, running = out.running] {
    return engine->evaluate(active, collected, running);
  };
  out.decision = co_await core::offload(*blocking, std::move(evaluate_job));
  co_return out;
}

boost::asio::awaitable<bool> heartbeatCycle(core::Context ctx, HeartbeatDeps d,
                                            HeartbeatState* state) {
  if (state->backoff > 0ns) {
    bool slept = co_await ctx.sleep(state->backoff);
    if (!slept) co_return false;
  }

  HostEvaluation measured =
      co_await measureAndEvaluate(ctx, d.probes, d.info, d.tenants, d.engine, d.blocking);
  const telemetry::GPUInfo& gpus = measured.gpus;
  const std::vector<std::string>& running = measured.running;
  const governance::Decision& decision = measured.decision;
  // The snapshot's preemption reason, when there is one, takes the place of the general reason,
  // both in the job reports and in the heartbeat.
  std::string reason = decision.snapshot.preemption_reason.empty()
                           ? decision.reason
                           : decision.snapshot.preemption_reason;

  // Jobs are handled one at a time and awaited, so a slow pause or unpause delays the jobs after
  // it and the heartbeat itself.
  for (const auto& job_id : running) {
    co_await actOnJob(ctx, d, decision, reason, job_id);
  }

  d.stats->storeResources(decision.snapshot);
  // The count is read afresh instead of taken from `running`, since jobs may have ended while the
  // loop above was waiting. Both stats are stored before the send, so they are updated even when
  // the heartbeat fails.
  d.stats->setJobsRunning(d.tenants->runningCount());

  client::HeartbeatPayload p;
  p.hostname = d.info->hostname;
  p.os_type = d.info->os;
  p.cpu_cores = d.info->cpu_cores;
  p.ram_gb = ramGb(*d.info);
  p.status = decision.accepting_jobs ? "online" : "busy";
  p.max_jobs = d.cfg->max_concurrent_jobs;
  p.accepting_jobs = decision.accepting_jobs;
  p.preemption_reason = reason;
  // Copied, not moved: the alert must survive a failed send so that the next heartbeat carries it
  // again. It is cleared only on the success path below.
  p.agent_alert = state->reconcile_alert;
  p.inflight_requests = d.inflight_requests ? d.inflight_requests() : 0;
  p.region = hostRegion();
  if (d.inference) {
    auto kv = co_await d.inference->kvMetricsFromInstances(
        ctx, probePorts(d.tenants->publishedHostPorts()));
    p.kv_cache_hit_rate = kv.hit_rate;
    p.lmcache_blocks_cached = kv.blocks_cached;
  }
  p.checkpoint_capable = checkpoint::checkpointCapable();
  p.resources = decision.snapshot;
  p.gpus = telemetry::gpusFromInfo(gpus);

  auto sent = co_await d.client->heartbeat(ctx, std::move(p));
  if (!sent) {
    log::warn("heartbeat failed", {{log::keys::kError, sent.error()}});
    state->backoff =
        nextHeartbeatBackoff(state->backoff, std::chrono::nanoseconds(d.cfg->heartbeat_interval));
    co_return true;
  }
  state->reconcile_alert.clear();
  d.stats->touchHeartbeat();
  // This cycle's decision has already been made and applied, so the policy fetched here affects
  // only evaluations that come later.
  d.engine->updatePolicy(d.client->policy());
  co_return true;
}

boost::asio::awaitable<void> heartbeatLoop(core::Context ctx, HeartbeatDeps deps,
                                           HeartbeatState* state) {
  auto interval =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(deps.cfg->heartbeat_interval);
  HeartbeatTicker ticker(std::chrono::steady_clock::now(), interval);
  while (!ctx.done()) {
    // The result can be ignored: false means that ctx has ended, and the sleep or the loop
    // condition below then ends the loop.
    co_await heartbeatCycle(ctx, deps, state);
    auto now = std::chrono::steady_clock::now();
    auto start = ticker.nextCycleAt(now);
    // When the next start is not in the future, the loop goes straight into another cycle without
    // sleeping.
    if (start > now) {
      bool slept = co_await ctx.sleep(start - now);
      if (!slept) break;
    }
  }
}

}  // namespace agent::app
