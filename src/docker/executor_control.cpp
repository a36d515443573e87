// The executor's queries and controls that reach the engine: idle-pause exemption, pause and
// unpause, process lists and the tenants' resource use.

#include <chrono>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/async.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "docker/executor.hpp"
#include "docker/job_switches.hpp"

namespace agent::docker {

using core::Errc;
using core::Result;
template <typename T>
using Task = boost::asio::awaitable<T>;

namespace {

// The longest one container's figures may hold up a heartbeat. Statistics of a container the
// engine is restarting can wait for a sample that does not come; the heartbeat goes without
// that container's figures rather than fall silent for the engine's own request time-out.
constexpr auto kStatsCallLimit = std::chrono::seconds(5);

// Uses the same code and text as runningContainerId(), so callers see one form of this error.
core::Error notRunning(const std::string& job_id) {
  return core::Error(Errc::kNotFound, fmt::format("job not running: {}", job_id));
}

// memory_stats.usage of a one-shot statistics body, in bytes; nullopt when the body does not
// decode as a JSON object. A missing figure counts as 0.
std::optional<std::int64_t> memoryUsage(const std::string& body) {
  auto parsed = core::json::parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto* mem = parsed->as_object().if_contains("memory_stats");
  // A body without a memory_stats object still counts as decoded and gives 0. In tenantStats() a 0
  // and a nullopt have the same effect: the RAM sum stays as it is.
  if (mem == nullptr || !mem->is_object()) return std::int64_t{0};
  auto usage = core::json::getInt(mem->as_object(), "usage");
  if (!usage || *usage < 0) return std::int64_t{0};
  return *usage;
}

// Carries both GPU results out of the single job that runs on the blocking pool.
struct GpuFigures {
  double util = 0;
  std::int64_t mem_mb = 0;
};

}  // namespace

Executor::IdlePauseVerdict Executor::idlePauseFromRegistry(const std::string& job_id,
                                                           std::string& container_id) const {
  auto job = registry_.find(job_id);
  // An unregistered job is answered without asking the engine.
  if (!job) return IdlePauseVerdict::kNotExempt;
  if (job->skip_idle_pause) return IdlePauseVerdict::kExempt;
  // Fresh jobs are never idle-paused.
  if (registry_.now() - job->started_at < kIdlePauseGrace) return IdlePauseVerdict::kExempt;
  // The comparison above is strict: a job registered 19 min 59 s ago is exempt, one registered
  // exactly 20 minutes ago gets here and its container decides.
  container_id = job->container_id;
  return IdlePauseVerdict::kAskContainer;
}

Task<bool> Executor::containerWantsNoIdlePause(core::Context ctx, std::string container_id) {
  if (!client_ || core::trimSpace(container_id).empty()) co_return false;
  // The shorter limit applies to this inspection alone; the caller's context keeps its own.
  const core::Context bounded = ctx.withTimeout(kIdlePauseInspectTimeout);
  auto inspected = co_await client_->containerInspect(bounded, container_id);
  if (!inspected || !inspected->config) co_return false;
  co_return wantNoIdlePause(envFromList(inspected->config->env));
}

Task<bool> Executor::skipIdlePauseAsync(core::Context ctx, std::string job_id) {
  std::string container_id;
  switch (idlePauseFromRegistry(job_id, container_id)) {
    case IdlePauseVerdict::kExempt:
      co_return true;
    case IdlePauseVerdict::kNotExempt:
      co_return false;
    case IdlePauseVerdict::kAskContainer:
      break;
  }
  // The registry has been read by now, so nothing of it is in use while the engine answers.
  const bool wanted = co_await containerWantsNoIdlePause(std::move(ctx), std::move(container_id));
  if (!wanted) co_return false;
  // Only a positive answer is recorded, so later calls end at the registry check. A negative one
  // is not kept, because it may also stem from a failed inspection, and the container is asked
  // again next time.
  registry_.markSkipIdlePause(job_id);
  co_return true;
}

Task<bool> Executor::skipIdlePause(core::Context ctx, std::string job_id) {
  bool skip = co_await skipIdlePauseAsync(std::move(ctx), std::move(job_id));
  co_return skip;
}

// Takes the container ID from the registry first and calls the engine afterwards. The registration
// is not changed, so a paused job can still be found by unpauseJob().
Task<Result<void>> Executor::pauseJob(core::Context ctx, std::string job_id) {
  auto container_id = registry_.containerId(job_id);
  if (!container_id) co_return core::fail(notRunning(job_id));
  auto paused = co_await client_->containerPause(ctx, *container_id);
  co_return paused;
}

Task<Result<void>> Executor::unpauseJob(core::Context ctx, std::string job_id) {
  auto container_id = registry_.containerId(job_id);
  if (!container_id) co_return core::fail(notRunning(job_id));
  auto unpaused = co_await client_->containerUnpause(ctx, *container_id);
  co_return unpaused;
}

Task<bool> Executor::isJobPaused(core::Context ctx, std::string job_id) {
  auto container_id = registry_.containerId(job_id);
  if (!container_id || !client_) co_return false;
  auto inspected = co_await client_->containerInspect(ctx, *container_id);
  // A failed inspection reads as "not paused", so false does not prove that the container is
  // running.
  if (!inspected) co_return false;
  co_return inspected->state.paused;
}

Task<bool> Executor::isContainerPaused(core::Context ctx, std::string job_id) {
  const bool paused = co_await isJobPaused(std::move(ctx), std::move(job_id));
  co_return paused;
}

Task<Result<std::vector<int>>> Executor::containerPids(core::Context ctx, std::string job_id) {
  auto container_id = registry_.containerId(job_id);
  if (!container_id) co_return core::fail(notRunning(job_id));
  auto inspected = co_await client_->containerInspect(ctx, *container_id);
  if (!inspected) co_return core::fail(inspected.error().wrap("inspect container"));
  const int main_pid = inspected->state.pid;
  // Docker reports PID 0 for a container that is not running, and there is no process to start the
  // lookup from.
  if (main_pid <= 0) co_return core::fail(Errc::kUnknown, "container has no running PID");
  // The job gets its own copy of the paths, so it does not reach into the executor from a pool
  // thread.
  ProcessFsPaths paths = process_fs_;
  auto list_job = [main_pid, paths = std::move(paths)] {
    return containerProcessIds(main_pid, paths);
  };
  // Reading the process files blocks, so it runs on the pool while this coroutine is suspended.
  std::vector<int> pids = co_await core::offload(*blocking_, std::move(list_job));
  co_return pids;
}

// Handles the jobs one after another on a snapshot, so jobs registered or removed meanwhile do not
// disturb the loop. Failures of single containers are skipped, and the caller gets partial sums
// instead of an error.
Task<telemetry::TenantStats> Executor::tenantStats(core::Context ctx) {
  telemetry::TenantStats stats;
  std::vector<int> all_pids;
  const std::vector<RunningJob> jobs = registry_.snapshot();
  for (const RunningJob& job : jobs) {
    // One limit covers both engine calls for this container. The limits add up over the jobs:
    // three containers that each use up their 5 seconds take about 15 seconds.
    const core::Context call_ctx = ctx.withTimeout(kStatsCallLimit);
    auto pids = co_await containerPids(call_ctx, job.job_id);
    // The two figures are independent: a failed process list still lets RAM be counted, and PIDs
    // gathered here count for the GPU even if the statistics call below fails.
    if (pids) all_pids.insert(all_pids.end(), pids->begin(), pids->end());
    auto body = co_await client_->containerStatsOneShot(call_ctx, job.container_id);
    if (!body) continue;
    // The shift rounds each container down to whole MiB before adding: two containers of 1,572,864
    // bytes (1.5 MiB) each contribute 1, giving 2 and not 3.
    if (auto usage = memoryUsage(*body)) stats.ram_used_mb += *usage >> 20;
  }
  // Without processes there is nothing to attribute GPU use to, so the probes are not run.
  if (all_pids.empty()) co_return stats;
  telemetry::GPUProbeOptions probe = gpu_probe_;
  // Captures the caller's context, since the per-container limits do not apply to this step. The
  // PIDs and probe settings are moved in, so the job owns what it reads on the pool thread.
  auto gpu_job = [ctx, pids = std::move(all_pids), probe = std::move(probe)] {
    GpuFigures figures;
    figures.util = telemetry::tenantGPUUtil(ctx, pids, probe);
    figures.mem_mb = telemetry::tenantGPUMemUsed(ctx, pids, probe);
    return figures;
  };
  GpuFigures figures = co_await core::offload(*blocking_, std::move(gpu_job));
  stats.gpu_util_pct = figures.util;
  stats.gpu_mem_used_mb = figures.mem_mb;
  co_return stats;
}

}  // namespace agent::docker
