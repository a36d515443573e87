/*
 * Gathers job, governance and GPU figures into a snapshot for the status board, and turns passing
 * job reports into board events. A feed cycle first builds the cheap snapshot; if the board was
 * viewed recently, it then samples the jobs one by one and the host's GPUs before publishing. CPU
 * use needs two samples, so the feed keeps the previous cycle's counters, which is why cycles must
 * not overlap. The event recorder keeps separate state, the last event kind of each job under a
 * mutex, and uses it to drop repeated reports.
 */
#include "app/status_feed.hpp"

#include <algorithm>

#include <boost/json.hpp>

#include "core/async.hpp"
#include "core/json.hpp"
#include "docker/executor.hpp"
#include "telemetry/gpu_probe.hpp"

namespace agent::app {

namespace json = boost::json;

namespace {

std::int64_t systemUnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Null stands for both a missing key and a value of another type, so callers go down the document
// with one test per level. The pointer refers into the parsed document and is valid only as long
// as that is.
const json::object* objectAt(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_object() ? &it->value().as_object() : nullptr;
}

std::optional<std::uint64_t> unsignedAt(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  // Boost.JSON parses an integer that fits into int64 as int64 and uses uint64 only above that, so
  // both kinds have to be accepted. Negative numbers, fractions and strings count as absent.
  if (it->value().is_uint64()) return it->value().as_uint64();
  if (it->value().is_int64() && it->value().as_int64() >= 0) {
    return static_cast<std::uint64_t>(it->value().as_int64());
  }
  return std::nullopt;
}

// The governance reason of a job's pause or drain: the decision's, while it still pauses or
// drains.
std::string markReason(const std::optional<governance::DecisionRecord>& d,
                       governance::Action action_a, governance::Action action_b) {
  if (!d || (d->action != action_a && d->action != action_b)) return "";
  return d->reason;
}

// Fills the cheap part of the snapshot.
health::StatusSnapshot cheapSnapshot(const StatusFeedDeps& deps, const std::vector<FeedJob>& jobs,
                                     std::chrono::steady_clock::time_point now) {
  health::StatusSnapshot s;
  s.limits = deps.limits;
  s.heartbeat_interval_sec = deps.heartbeat_interval_sec;
  std::optional<governance::DecisionRecord> decision;
  if (deps.last_decision) decision = deps.last_decision();
  if (decision) {
    s.decided = true;
    s.accepting_jobs = decision->accepting_jobs;
    s.action = std::string(governance::actionName(decision->action));
    s.reason = decision->reason;
    s.decided_unix =
        std::chrono::duration_cast<std::chrono::seconds>(decision->at.time_since_epoch()).count();
    // The reserves are written into the snapshot's copy of the limits, so deps.limits keeps only
    // the owner's settings. Without a decision they are not filled.
    s.limits.policy_known = true;
    s.limits.reserved_gpu_util_pct = decision->policy.reserved_gpu_util_pct;
    s.limits.reserved_vram_mb = decision->policy.reserved_vram_mb;
    s.limits.reserved_cpu_cores = decision->policy.reserved_cpu_cores;
    s.limits.reserved_ram_mb = decision->policy.reserved_ram_mb;
  }
  std::vector<std::string> draining;
  if (deps.marks) {
    for (const auto& [id, since] : deps.marks->drainingSince()) draining.push_back(id);
  }
  for (const auto& job : jobs) {
    health::JobRow row;
    row.job_id = job.job_id;
    // Measured on the steady clock, so setting the system time does not disturb the uptime.
    row.uptime_sec = std::chrono::duration_cast<std::chrono::seconds>(now - job.started_at).count();
    // Paused is tested before draining, so a job that carries both marks is shown as paused.
    if (deps.marks && deps.marks->isPaused(job.job_id)) {
      row.state = "paused";
      row.reason = markReason(decision, governance::Action::kPause, governance::Action::kPause);
    } else if (std::find(draining.begin(), draining.end(), job.job_id) != draining.end()) {
      row.state = "draining";
      // A migration also drains the job, so its reason is shown as well.
      row.reason = markReason(decision, governance::Action::kDrain, governance::Action::kMigrate);
    } else {
      row.state = "running";
    }
    s.jobs.push_back(std::move(row));
  }
  // Ordering by job ID keeps the rows in place from one cycle to the next, whatever order the job
  // list has.
  std::sort(s.jobs.begin(), s.jobs.end(),
            [](const health::JobRow& a, const health::JobRow& b) { return a.job_id < b.job_id; });
  return s;
}

// The parameters are values, so they live in the coroutine frame across the suspensions; the
// executor is only pointed to and must outlive the call. A failed statistics call leaves usage
// empty, and the GPU part still runs.
boost::asio::awaitable<JobSample> sampleExecutorJob(core::Context ctx, docker::Executor* executor,
                                                    std::string job_id, std::string container_id,
                                                    bool use_gpu) {
  JobSample sample;
  auto body = co_await executor->client()->containerStatsOneShot(ctx, container_id);
  if (body) sample.usage = parseContainerStats(*body);
  if (!use_gpu) {
    // A definite 0, unlike the empty value that means the memory was not measured.
    sample.gpu_memory_mb = 0;
    co_return sample;
  }
  auto pids = co_await executor->containerPids(ctx, job_id);
  if (!pids || pids->empty()) co_return sample;
  // The probe blocks, so it runs on the executor's blocking pool and owns its copy of the process
  // IDs.
  auto probe = [ctx, ids = std::move(*pids)] { return telemetry::tenantGPUMemUsed(ctx, ids); };
  sample.gpu_memory_mb = co_await core::offload(executor->blockingPool(), std::move(probe));
  co_return sample;
}

}  // namespace

// A body that is not a JSON object gives an empty result and no error, so one bad answer costs
// only the figures of that sample.
ContainerUsage parseContainerStats(std::string_view body) {
  ContainerUsage u;
  auto parsed = core::json::parse(body);
  if (!parsed || !parsed->is_object()) return u;
  const json::object& root = parsed->as_object();
  if (const json::object* cpu = objectAt(root, "cpu_stats")) {
    if (const json::object* usage = objectAt(*cpu, "cpu_usage")) {
      u.cpu_total_ns = unsignedAt(*usage, "total_usage");
    }
    u.system_ns = unsignedAt(*cpu, "system_cpu_usage");
    // When the field is absent the count stays 0, which cpuPercent takes as one CPU.
    if (auto n = unsignedAt(*cpu, "online_cpus")) u.online_cpus = static_cast<int>(*n);
  }
  if (const json::object* mem = objectAt(root, "memory_stats")) {
    if (auto usage = unsignedAt(*mem, "usage")) {
      std::uint64_t cache = 0;
      if (const json::object* stats = objectAt(*mem, "stats")) {
        // cgroup v1 names it total_inactive_file, v2 inactive_file.
        auto inactive = unsignedAt(*stats, "total_inactive_file");
        if (!inactive) inactive = unsignedAt(*stats, "inactive_file");
        // A cache figure above the usage is ignored, because the unsigned subtraction below would
        // wrap around. Usage 1000 with 400 inactive gives 600; with 1200 inactive it stays 1000.
        if (inactive && *inactive <= *usage) cache = *inactive;
      }
      u.memory_bytes = static_cast<std::int64_t>(*usage - cache);
    }
  }
  return u;
}

std::optional<double> cpuPercent(const ContainerUsage& before, const ContainerUsage& after) {
  if (!before.cpu_total_ns || !after.cpu_total_ns || !before.system_ns || !after.system_ns) {
    return std::nullopt;
  }
  // Rejects counters that went backwards, where the unsigned difference would wrap, and equal
  // system times, where the divisor would be zero. An unchanged container counter is valid and
  // gives 0 percent.
  if (*after.cpu_total_ns < *before.cpu_total_ns || *after.system_ns <= *before.system_ns) {
    return std::nullopt;  // a restarted container or no time passed
  }
  const int cpus = after.online_cpus > 0 ? after.online_cpus : 1;
  // With 8 CPUs over 5 s the system counter grows by 40 s; a container that used 10 s gives 10 /
  // 40 * 8 * 100 = 200, that is two full cores.
  const double used = static_cast<double>(*after.cpu_total_ns - *before.cpu_total_ns);
  const double system = static_cast<double>(*after.system_ns - *before.system_ns);
  // system_cpu_usage counts every CPU of the host: scale to one core.
  return used / system * cpus * 100.0;
}

health::OwnerLimits ownerLimits(const config::Config& cfg,
                                const governance::GovernanceSettings& settings) {
  health::OwnerLimits l;
  for (const auto& h : cfg.available_hours) l.available_hours.push_back(h.from + "-" + h.to);
  // The setting is stored as "disabled" and the board shows "enabled", hence the negation.
  l.idle_auto_pause = !settings.idle_auto_pause_disabled;
  l.idle_threshold_sec = settings.effectiveIdleThresholdSec();
  l.idle_resume_after_sec = settings.effectiveIdleResumeAfterSec();
  l.max_concurrent_jobs = settings.max_concurrent_jobs;
  l.pause_when_gpu_usage_above_pct = cfg.pause_when_gpu_usage_above;
  return l;
}

std::function<boost::asio::awaitable<JobSample>(core::Context, FeedJob)> executorJobSampler(
    docker::Executor* executor) {
  // Not a coroutine itself: it hands everything by value to sampleExecutorJob, so the running
  // operation does not depend on this closure staying alive.
  return [executor](core::Context ctx, FeedJob job) {
    return sampleExecutorJob(std::move(ctx), executor, std::move(job.job_id),
                             std::move(job.container_id), job.use_gpu);
  };
}

std::function<std::vector<FeedJob>()> executorJobs(docker::Executor* executor) {
  return [executor] {
    std::vector<FeedJob> out;
    // The registry is read on each call, so the list follows jobs as they come and go.
    for (const auto& r : executor->registry().snapshot()) {
      out.push_back(FeedJob{r.job_id, r.container_id, r.use_gpu, r.started_at});
    }
    return out;
  };
}

StatusFeed::StatusFeed(StatusFeedDeps deps) : deps_(std::move(deps)) {
  // Filling in the clocks here lets cycle call them without a check.
  if (!deps_.steady_now) deps_.steady_now = [] { return std::chrono::steady_clock::now(); };
  if (!deps_.unix_now) deps_.unix_now = systemUnixNow;
}

boost::asio::awaitable<void> StatusFeed::cycle(core::Context ctx) {
  // Taken once per cycle, so the rows and the samples refer to the same jobs even if others start
  // or end during the waits below.
  const std::vector<FeedJob> jobs = deps_.jobs ? deps_.jobs() : std::vector<FeedJob>{};
  health::StatusSnapshot snap = cheapSnapshot(deps_, jobs, deps_.steady_now());

  if (!deps_.board->viewedRecently()) {
    // Nobody looks: no engine calls, no nvidia-smi; CPU deltas start afresh next time.
    previous_.clear();
    snap.updated_unix = deps_.unix_now();
    deps_.board->publish(std::move(snap));
    co_return;
  }

  std::map<std::string, ContainerUsage> current;
  for (const auto& job : jobs) {
    // Without a sampler the current map stays empty, and the rows are published without the costly
    // figures.
    if (!deps_.sample_job) break;
    JobSample sample = co_await deps_.sample_job(ctx, job);
    // Leaves before previous_ is replaced and before anything is published, so the board keeps its
    // last complete snapshot.
    if (ctx.done()) co_return;
    // Looked up by ID because the rows were sorted, so their positions need not match those in
    // jobs.
    auto row = std::find_if(snap.jobs.begin(), snap.jobs.end(),
                            [&](const health::JobRow& r) { return r.job_id == job.job_id; });
    if (row == snap.jobs.end()) continue;
    // The shift turns bytes into whole MiB, rounded down: 1572864 bytes become 1.
    if (sample.usage.memory_bytes) row->memory_mb = *sample.usage.memory_bytes >> 20;
    row->gpu_memory_mb = sample.gpu_memory_mb;
    // The first watched cycle has nothing to compare with, so the CPU figure is set from the
    // second one on.
    if (auto before = previous_.find(job.job_id); before != previous_.end()) {
      row->cpu_pct = cpuPercent(before->second, sample.usage);
    }
    current[job.job_id] = sample.usage;
  }
  // Replacing the whole map also drops jobs that are no longer listed, so it does not grow with
  // the number of jobs seen.
  previous_ = std::move(current);

  if (deps_.detect_gpus && deps_.blocking) {
    auto detect = [fn = deps_.detect_gpus, ctx] { return fn(ctx); };
    telemetry::GPUInfo info = co_await core::offload(*deps_.blocking, std::move(detect));
    if (ctx.done()) co_return;
    snap.gpus.measured = true;
    // Read after the detection has finished, so it dates the measurement and not the start of the
    // cycle.
    snap.gpus.measured_unix = deps_.unix_now();
    snap.gpus.available = info.available;
    snap.gpus.names = info.names;
    snap.gpus.utilization_pct = info.utilization;
    snap.gpus.temperature_c = info.temperature_c;
    snap.gpus.memory_used_mb = info.memory_used_mb;
    snap.gpus.memory_total_mb = info.memory_total_mb;
  }
  snap.updated_unix = deps_.unix_now();
  deps_.board->publish(std::move(snap));
}

boost::asio::awaitable<void> StatusFeed::run(core::Context ctx) {
  for (;;) {
    if (ctx.done()) co_return;
    co_await cycle(ctx);
    // The interval is a pause after each cycle, not a fixed rate: a cycle of 2 s makes the period
    // 7 s. A false result means that the wait was cut short, and the loop ends.
    const bool slept = co_await ctx.sleep(kInterval);
    if (!slept) co_return;
  }
}

EventRecordingSink::EventRecordingSink(jobs::StatusSink* inner, health::StatusBoard* board,
                                       std::function<std::int64_t()> unix_now)
    : inner_(inner), board_(board), unix_now_(std::move(unix_now)) {
  if (!unix_now_) unix_now_ = systemUnixNow;
}

// Not a coroutine: records at once and hands the inner sink's operation back.
boost::asio::awaitable<core::Result<void>> EventRecordingSink::send(
    core::Context ctx, client::JobStatusUpdate update) {
  (void)record(update);
  // Recording has to come before this line, which moves the update away. The event therefore
  // stands on the board whether or not the inner sink delivers the report.
  return inner_->send(std::move(ctx), std::move(update));
}

std::optional<health::StatusEvent> EventRecordingSink::record(
    const client::JobStatusUpdate& update) {
  using health::EventKind;
  // Stays empty for a status without a board event, and such a report leaves last_ untouched.
  std::optional<EventKind> kind;
  const std::string& st = update.status;
  if (st == client::status::kRunning) {
    kind = EventKind::kStarted;
  } else if (st == client::status::kPaused) {
    kind = EventKind::kPaused;
  } else if (st == client::status::kResumed) {
    kind = EventKind::kResumed;
  } else if (st == client::status::kCompleted || st == client::status::kStopped) {
    kind = EventKind::kFinished;
  } else if (st == client::status::kFailed) {
    kind = EventKind::kFailed;
  }
  if (!kind) return std::nullopt;

  {
    // One lock covers both the check and the update of last_, so two threads bringing the same
    // report cannot both find it fresh. It is released before the clock and the board are called.
    std::lock_guard lock(mu_);
    auto last = last_.find(update.job_id);
    const bool ended = last != last_.end() &&
                       (last->second == EventKind::kFinished || last->second == EventKind::kFailed);
    bool fresh = false;
    // The reports running, paused, paused, resumed, running, completed, completed make four
    // events: started, paused, resumed, finished. After an end, a new "running" counts as a fresh
    // start.
    switch (*kind) {
      case EventKind::kStarted:  // a job reports "running" again after a resume
        fresh = last == last_.end() || ended;
        break;
      case EventKind::kPaused:
        fresh = last == last_.end() || last->second != EventKind::kPaused;
        break;
      case EventKind::kResumed:
        // A resume counts only directly after a recorded pause; for an unknown job it makes no
        // event.
        fresh = last != last_.end() && last->second == EventKind::kPaused;
        break;
      case EventKind::kFinished:
      case EventKind::kFailed:
        // The first ending wins: a failure reported after a finish, or the reverse, adds nothing
        // until the job starts, or is paused, again.
        fresh = !ended;
        break;
    }
    if (!fresh) return std::nullopt;
    // Bounded: a long-lived agent sees many jobs; forgetting old ones costs at most one
    // repeated event.
    if (last_.size() >= 4096) last_.clear();
    // Only fresh kinds are stored, so the "running" that follows a resume leaves the entry at
    // resumed.
    last_[update.job_id] = *kind;
  }

  health::StatusEvent event;
  event.unix = unix_now_();
  event.kind = *kind;
  event.job_id = update.job_id;
  if (*kind == EventKind::kPaused) {
    // The reason is optional: a missing key or a value that is not a string leaves it unset, and
    // the event is still recorded.
    if (auto it = update.connection_info.find("reason");
        it != update.connection_info.end() && it->value().is_string()) {
      event.reason = std::string(it->value().as_string());
    }
  }
  board_->addEvent(event);
  return event;
}

}  // namespace agent::app
