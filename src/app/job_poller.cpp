/*
 * Fetches the host's jobs at a steady interval and dispatches each one by its action.
 * jobPollerLoop paces pollCycle, which measures the host, polls, checks the signature of each job
 * and calls the matching dispatch function. Stops and post-start commands are awaited in place,
 * while a run becomes a task of its own that outlasts the cycle. InFlightKeys links the two sides:
 * a key is inserted before the work begins and erased when it ends, so a job listed again in
 * between is skipped.
 */
#include "app/job_poller.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "client/job_lease.hpp"
#include "core/log.hpp"
#include "docker/job_switches.hpp"
#include "jobs/signature.hpp"

namespace asio = boost::asio;
namespace json = boost::json;

namespace agent::app {

namespace log = core::log;
using namespace std::chrono_literals;

namespace {
constexpr std::chrono::nanoseconds kMaxPollBackoff = 300s;
}  // namespace

// The lookup and the insertion happen under one lock, so of two callers with the same key exactly
// one gets true. An existing entry keeps its own cancel function.
bool InFlightKeys::tryInsert(const std::string& key, std::function<void()> cancel) {
  std::lock_guard lock(mu_);
  return keys_.emplace(key, std::move(cancel)).second;
}

bool InFlightKeys::contains(const std::string& key) const {
  std::lock_guard lock(mu_);
  return keys_.contains(key);
}

void InFlightKeys::erase(const std::string& key) {
  std::lock_guard lock(mu_);
  keys_.erase(key);
}

// The cancel function is returned, not called, so the caller runs it after the lock is released.
// Called under the lock, a function that itself used erase would block on this non-recursive
// mutex.
std::function<void()> InFlightKeys::take(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = keys_.find(key);
  if (it == keys_.end()) return {};
  auto fn = std::move(it->second);
  keys_.erase(it);
  return fn;
}

std::size_t InFlightKeys::size() const {
  std::lock_guard lock(mu_);
  return keys_.size();
}

// The prefixes let one job hold several keys at once: for id "j1", a run uses "j1" and a snapshot
// "ckpt_j1", so neither blocks the other.
std::optional<std::string> inFlightKey(const client::Job& job) {
  const std::string& a = job.action;
  if (a == "run") return job.id;
  if (a == "migrate_export") return "migrate_" + job.id;
  if (a == "checkpoint_snapshot") return "ckpt_" + job.id;
  if (a == "run_batch") {
    std::string batch = job.batchJobId();
    // Prefers the batch's own ID, so jobs that belong to the same batch share one key.
    return "run_batch_" + (batch.empty() ? job.id : batch);
  }
  const bool model = a == "pull_model" || (a == "exec_cmds" && !job.modelArtifactId().empty());
  // The most specific ID wins: pull, then deploy job and node, then the job itself. The middle
  // form equals the key of a plain exec_cmds, so both kinds of work for one deploy job and node
  // exclude each other.
  if (model) {
    if (!job.pull_id.empty()) return "pull_model_" + job.pull_id;
    if (!job.deploy_job_id.empty()) return "deploy_exec_" + job.deploy_job_id + "_" + job.node_id;
    return "pull_model_" + job.id;
  }
  if (a == "exec_cmds") return "deploy_exec_" + job.deploy_job_id + "_" + job.node_id;
  return std::nullopt;
}

// With an interval of 30 s, repeated failures give 30, 60, 120, 240 and then 300 s, as 480 is over
// the cap.
std::chrono::nanoseconds nextPollBackoff(std::chrono::nanoseconds current,
                                         std::chrono::nanoseconds interval) {
  std::chrono::nanoseconds next = current > 0ns ? current * 2 : interval;
  return std::min(next, kMaxPollBackoff);
}

// Builds the spec from three sources: the job describes the workload, cfg sets the network and
// policy sets the disk rate. The GPU availability and count come from the host's measurement,
// whereas use_gpu is the job's own request.
docker::JobSpec runJobSpec(const client::Job& job, std::vector<std::string> command,
                           const config::Config& cfg, const client::Policy& policy,
                           const telemetry::GPUInfo& gpus) {
  docker::JobSpec spec;
  spec.job_id = job.id;
  spec.image = job.image;
  spec.command = std::move(command);
  // The optional maps are copied only when present; otherwise the spec keeps its default.
  if (job.env) spec.env = docker::JobEnv(job.env->begin(), job.env->end());
  spec.memory_bytes = job.memory_bytes;
  spec.cpus = job.cpus;
  spec.use_gpu = job.use_gpu;
  spec.gpu_available = gpus.available;
  if (job.exposed_ports) {
    spec.exposed_ports =
        docker::ExposedPortMap(job.exposed_ports->begin(), job.exposed_ports->end());
  }
  // Zero and negative limits both become 0.
  spec.max_runtime =
      job.max_runtime_sec > 0 ? std::chrono::seconds(job.max_runtime_sec) : std::chrono::seconds(0);
  spec.network_mode = cfg.docker_network;
  spec.checkpoint_uri = job.checkpoint_uri;
  spec.max_tenant_disk_mbps = policy.max_tenant_disk_mbps;
  spec.workspace_host_path = job.workspace_host_path;
  spec.gpu_count = gpus.count;
  return spec;
}

namespace {

asio::awaitable<void> sendUpdate(client::Client* client, core::Context ctx,
                                 client::JobStatusUpdate update) {
  // Both strings are copied first because the update is moved into the call and the warning below
  // still needs them.
  const std::string job_id = update.job_id;
  const std::string status = update.status;
  auto r = co_await client->reportJobStatusUpdate(ctx, std::move(update));
  if (!r) {
    log::warn("report job status", {{log::keys::kJobId, job_id},
                                    {log::keys::kStatus, status},
                                    {log::keys::kError, r.error()}});
  }
}

// Takes the executor, spec and key by value because the task runs detached, after the caller's
// locals are gone. `handled` is a plain pointer, so the key set must outlive every task started
// this way.
asio::awaitable<void> runJobTask(std::shared_ptr<docker::Executor> executor, docker::JobSpec spec,
                                 docker::StatusReporter reporter, docker::RunOptions options,
                                 InFlightKeys* handled, std::string key) {
  co_await docker::runJob(std::move(executor), std::move(spec), std::move(reporter),
                          std::move(options));
  // Released only once the whole run is over; until then dispatchRun turns the same job ID away.
  handled->erase(key);
}

asio::awaitable<void> dispatchStop(core::Context ctx, const PollerDeps& d, const client::Job& job) {
  // A job that is not running skips the stop but is still reported as stopped, so a stop listed
  // after the job has ended gets its answer too.
  if (d.executor->isRunning(job.id)) {
    // An empty reporter is passed to stopJob, and the stopped status is reported separately below.
    docker::StatusReporter ignore;
    auto stopped = co_await docker::stopJob(ctx, *d.executor, job.id, std::move(ignore));
    if (!stopped) {
      log::warn("stop job", {{log::keys::kJobId, job.id}, {log::keys::kError, stopped.error()}});
      // A failed stop reports nothing, since the job may still be running, and its pause mark is
      // left alone.
      co_return;
    }
  }
  auto r = co_await d.client->reportJobStatus(ctx, job.id, client::status::kStopped, "", {});
  if (!r) {
    log::warn("report stopped job", {{log::keys::kJobId, job.id}, {log::keys::kError, r.error()}});
  }
  // Clears the engine's pause mark for a job that is gone, even when the report above failed.
  d.engine->markResumed(job.id);
}

// Awaited by the poll cycle, so the jobs listed after this one wait until the commands have
// finished and the result has been reported.
asio::awaitable<void> dispatchExecCmds(core::Context ctx, const PollerDeps& d,
                                       const client::Job& job, const std::string& key) {
  if (!d.handled->tryInsert(key)) co_return;
  std::vector<std::string> cmds = job.post_start_cmds.value_or(std::vector<std::string>{});
  auto ran =
      co_await docker::execPostStartCmds(ctx, *d.executor, job.id, std::move(cmds), d.exec_timings);
  json::object info;
  info["deploy_job_id"] = job.deploy_job_id;
  info["node_id"] = job.node_id;
  // Success and failure go through the same report; only the status and the error message differ.
  std::string status = ran ? client::status::kDeployExecDone : client::status::kDeployExecFailed;
  std::string message = ran ? std::string() : ran.error().message();
  auto r = co_await d.client->reportJobStatus(ctx, job.id, std::move(status), std::move(message),
                                              std::move(info));
  if (!r) {
    log::warn("report job status", {{log::keys::kJobId, job.id}, {log::keys::kError, r.error()}});
  }
  d.handled->erase(key);
}

asio::awaitable<void> dispatchRun(core::Context agent_ctx, const PollerDeps& d,
                                  const client::Job& job, const client::Policy& policy,
                                  const telemetry::GPUInfo& gpus) {
  if (d.executor->isRunning(job.id)) co_return;
  // The key is taken before the first await and kept until the run ends, so a later poll that
  // lists this job does not start it twice.
  if (!d.handled->tryInsert(job.id)) co_return;
  docker::JobEnv env;
  if (job.env) env = docker::JobEnv(job.env->begin(), job.env->end());
  auto command =
      docker::resolveContainerCommand(job.command.value_or(std::vector<std::string>{}), env);
  if (!command) {
    auto r = co_await d.client->reportJobStatus(agent_ctx, job.id, client::status::kFailed,
                                                command.error().message(), {});
    if (!r) {
      log::warn("report job status", {{log::keys::kJobId, job.id}, {log::keys::kError, r.error()}});
    }
    // No task was started, so nothing else would release the key. Without this line the job ID
    // would stay blocked for as long as the key set lives.
    d.handled->erase(job.id);
    co_return;
  }
  docker::JobSpec spec = runJobSpec(job, std::move(*command), *d.cfg, policy, gpus);
  client::Client* client = d.client;
  // The lambda is not a coroutine itself: it passes copies to sendUpdate, whose frame owns them,
  // so a pending report does not depend on the lambda staying alive.
  docker::StatusReporter reporter = [client, agent_ctx](client::JobStatusUpdate u) {
    return sendUpdate(client, agent_ctx, std::move(u));
  };
  log::info("starting job", {{log::keys::kJobId, job.id}});
  auto task = runJobTask(d.executor, std::move(spec), std::move(reporter), d.run_options, d.handled,
                         job.id);
  auto io = co_await asio::this_coro::executor;
  // Each run gets its own strand, so its steps do not overlap one another, while the poll cycle
  // carries on without waiting for it.
  asio::co_spawn(asio::make_strand(io), std::move(task), asio::detached);
}

// Must agree with the model test in inFlightKey, since both decide whether an exec_cmds job counts
// as a model pull.
bool isModelAction(const client::Job& job) {
  return job.action == "pull_model" ||
         (job.action == "exec_cmds" && !job.modelArtifactId().empty());
}

}  // namespace

asio::awaitable<void> pollCycle(core::Context agent_ctx, PollerDeps d, PollerState* state) {
  // Measure and evaluate: the decision only informs the log here; the heartbeat tells the
  // platform whether to send more.
  HostEvaluation measured = co_await measureAndEvaluate(agent_ctx, d.probes, d.info,
                                                        d.executor.get(), d.engine, d.blocking);
  const telemetry::GPUInfo& gpus = measured.gpus;
  const governance::Decision& decision = measured.decision;
  if (!decision.accepting_jobs) {
    log::debug("governor not accepting new work; still processing polled jobs",
               {{log::keys::kAction, governance::actionName(decision.action)},
                {log::keys::kReason, decision.reason}});
  }

  if (state->backoff > 0ns) {
    bool slept = co_await agent_ctx.sleep(state->backoff);
    if (!slept) co_return;
  }

  auto jobs = co_await d.client->pollJobs(agent_ctx);
  if (!jobs) {
    log::warn("poll jobs", {{log::keys::kError, jobs.error()}});
    state->backoff = nextPollBackoff(state->backoff, d.cfg->poll_interval);
    co_return;
  }
  // A successful poll ends the back-off, so the next failure starts again from the plain interval.
  state->backoff = 0ns;
  // Copied once after the poll, so the runs started from this list share the same policy values.
  const client::Policy policy = d.client->policy();

  for (const auto& job : *jobs) {
    // Checked between jobs, because an awaited dispatch may take long enough for the context to
    // end.
    if (agent_ctx.done()) co_return;
    client::rememberJobLease(job.id, job.job_lease);
    jobs::RejectDecision verdict = jobs::shouldRejectUnsignedJob(d.cfg->host_key, job);
    if (verdict.reject) {
      log::warn("rejecting unsigned job", {{log::keys::kJobId, job.id},
                                           {log::keys::kAction, job.action},
                                           {log::keys::kReason, verdict.reason}});
      // A rejected job is only logged, with no status reported here, and the remaining jobs are
      // still handled.
      continue;
    }
    if (job.action == "stop") {
      co_await dispatchStop(agent_ctx, d, job);
    } else if (job.action == "run") {
      co_await dispatchRun(agent_ctx, d, job, policy, gpus);
    } else if (job.action == "exec_cmds" && !isModelAction(job)) {
      // The dereference holds because inFlightKey returns a key for every exec_cmds job, with or
      // without a model.
      co_await dispatchExecCmds(agent_ctx, d, job, *inFlightKey(job));
    } else {
      // Checkpoint export, batch runs and model pulls are carried out by subsystems this
      // build does not have; the job is left to the platform, logged once.
      std::string seen = job.id + "\n" + job.action;
      // Bounds the memory used: at 4097 entries the set is emptied, after which a job seen before
      // can be logged once more. The entry joins ID and action, so a job that returns with another
      // action gets its own line.
      if (state->unsupported_logged.size() > 4096) state->unsupported_logged.clear();
      if (state->unsupported_logged.insert(seen).second) {
        log::warn("job action not supported by this build",
                  {{log::keys::kJobId, job.id}, {log::keys::kAction, job.action}});
      }
    }
  }
}

asio::awaitable<void> jobPollerLoop(core::Context agent_ctx, PollerDeps deps, PollerState* state) {
  auto interval =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(deps.cfg->poll_interval);
  HeartbeatTicker ticker(std::chrono::steady_clock::now(), interval);
  while (!agent_ctx.done()) {
    auto now = std::chrono::steady_clock::now();
    auto start = ticker.nextCycleAt(now);
    // The wait comes before the cycle, so no poll happens at start-up. If a cycle overran and the
    // next start has already passed, polling goes on at once.
    if (start > now) {
      bool slept = co_await agent_ctx.sleep(start - now);
      if (!slept) break;
    }
    co_await pollCycle(agent_ctx, deps, state);
  }
}

}  // namespace agent::app
