/*
 * Runs the agent's final exchanges one after another: jobs are paused and reported, kept statuses
 * are tried again, and the offline heartbeat goes last. Each step makes its own time-limited
 * contexts and logs or drops its failures, so a step that fails does not keep the next one from
 * being tried.
 */
#include "app/shutdown.hpp"

#include <string>
#include <utility>
#include <vector>

#include "app/heartbeat.hpp"
#include "core/async.hpp"
#include "core/log.hpp"

namespace asio = boost::asio;

namespace agent::app {

namespace log = core::log;

namespace {

asio::awaitable<void> pauseJobsForShutdown(const ShutdownDeps& d) {
  core::Context pause_ctx = core::Context::background().withTimeout(d.step_timeout);
  std::vector<std::string> paused;
  for (const auto& job_id : d.tenants->runningJobIds()) {
    // A job that is already paused skips the pause but still joins the list, so it is reported
    // with the shutdown reason too.
    if (!d.engine->isPaused(job_id)) {
      auto r = co_await d.tenants->pauseJob(pause_ctx, job_id);
      if (!r) {
        log::warn("pause job before agent shutdown",
                  {{log::keys::kJobId, job_id}, {log::keys::kError, r.error()}});
        continue;
      }
      // Marked only once the pause has succeeded; a failed one has left the loop body through
      // continue.
      d.engine->markPaused(job_id);
    }
    paused.push_back(job_id);
  }
  // A new context gives the reports their full time: with the default of 5 s, pauses that used up
  // all 5 s still leave 5 s here.
  core::Context report_ctx = core::Context::background().withTimeout(d.step_timeout);
  for (const auto& job_id : paused) {
    boost::json::object info;
    info["reason"] = "agent_shutdown";
    bool sent = co_await d.reporter->report(report_ctx, job_id, client::status::kPaused, "",
                                            std::move(info), "report shutdown pause");
    (void)sent;
  }
}

asio::awaitable<void> sendOfflineHeartbeat(const ShutdownDeps& d) {
  core::Context ctx = core::Context::background().withTimeout(d.step_timeout);
  auto detect = d.detect_gpus;
  // Captures copies because it runs on a thread of the blocking pool. Without a detector the
  // heartbeat carries a default GPUInfo.
  auto detect_job = [detect, ctx] { return detect ? detect(ctx) : telemetry::GPUInfo{}; };
  telemetry::GPUInfo gpus = co_await core::offload(*d.blocking, std::move(detect_job));
  auto r = co_await d.client->heartbeat(ctx, offlinePayload(*d.cfg, *d.info, gpus));
  if (!r) {
    log::warn("offline heartbeat failed", {{log::keys::kError, r.error()}});
  } else {
    log::info("offline heartbeat sent");
  }
}

// One last attempt at every job's last word the platform has not taken yet.
asio::awaitable<void> resendKeptStatuses(const ShutdownDeps& d) {
  if (d.reporter->keptCount() == 0) co_return;
  core::Context ctx = core::Context::background().withTimeout(d.step_timeout);
  const std::size_t left = co_await d.reporter->resendKept(ctx, /*all=*/true);
  if (left > 0) {
    log::warn("job statuses not delivered before agent shutdown", {{log::keys::kCount, left}});
  }
}

}  // namespace

// Takes deps by value, so the coroutine frame owns them and the references held by the steps stay
// valid across each suspension.
asio::awaitable<void> shutdownSequence(ShutdownDeps deps) {
  co_await pauseJobsForShutdown(deps);
  co_await resendKeptStatuses(deps);
  co_await sendOfflineHeartbeat(deps);
}

}  // namespace agent::app
