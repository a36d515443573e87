/*
 * Registers the handlers behind the "run", "stop" and "exec_cmds" actions and turns platform jobs
 * into executor calls. The handlers share one ActionDeps, so they act on the same executor and job
 * table. A run resolves the container command, builds a JobSpec and awaits the job's whole life; a
 * stop first cancels the job's other actions through the table and then stops the container.
 * Status goes back through the supervisor's reporter under contexts of its own, so cancelling an
 * action does not cut off its last report.
 */
#include "docker/job_actions.hpp"

#include <algorithm>
#include <utility>

#include "core/log.hpp"
#include "docker/executor.hpp"
#include "docker/job_switches.hpp"
#include "jobs/job_reporter.hpp"

namespace asio = boost::asio;
namespace json = boost::json;

namespace agent::docker {

namespace log = core::log;
using namespace std::chrono_literals;

namespace {

constexpr auto kReportTimeout = 30s;

// Starts from a background context instead of the action's, because a report is often due just
// when the action was cancelled or its deadline passed. A context derived from the action's would
// already be over then.
core::Context reportContext() { return core::Context::background().withTimeout(kReportTimeout); }

// A free coroutine, so the pointer and the update live in its own frame. If the lambda in
// reporterFor were the coroutine, its capture would be gone once the lambda object was destroyed.
// The result is dropped: a failed report does not fail the job.
asio::awaitable<void> sendThrough(const jobs::JobReporter* reporter, client::JobStatusUpdate u) {
  bool sent = co_await reporter->report(reportContext(), std::move(u));
  (void)sent;
}

// The executor's reporter over the job supervisor's one; each report has a time-out of its own.
StatusReporter reporterFor(const jobs::JobReporter& reporter) {
  // Only the address is captured, so the reporter must outlive every report made through the
  // returned function. RunAction and StopAction ensure this by awaiting the work before they
  // return.
  const jobs::JobReporter* r = &reporter;
  return [r](client::JobStatusUpdate u) { return sendThrough(r, std::move(u)); };
}

// Runs one job from command resolution to its end. The coroutine stays suspended in runJob
// meanwhile, so the action lasts as long as that call.
class RunAction final : public jobs::JobAction {
 public:
  explicit RunAction(std::shared_ptr<ActionDeps> deps) : d_(std::move(deps)) {}

  asio::awaitable<void> run(core::Context ctx, client::Job job, jobs::CycleFacts facts,
                            const jobs::JobReporter& reporter) override {
    // A job this process already runs (or re-attached) is not started again.
    if (d_->executor->isRunning(job.id)) co_return;
    JobEnv env;
    if (job.env) env = JobEnv(job.env->begin(), job.env->end());
    // Resolved before the executor is involved, so a malformed ORVANE_CONTAINER_CMD fails the job
    // with the parse message and nothing has to be cleaned up.
    auto command = resolveContainerCommand(job.command.value_or(std::vector<std::string>{}), env);
    if (!command) {
      bool sent = co_await reporter.report(reportContext(), job.id, client::status::kFailed,
                                           command.error().message());
      (void)sent;
      d_->table->forget(job.id);
      co_return;
    }
    JobSpec spec = runJobSpec(job, std::move(*command), *d_->cfg, facts.policy, facts.gpus);
    log::info("starting job", {{log::keys::kJobId, job.id}});
    co_await runJob(ctx, d_->executor, std::move(spec), reporterFor(reporter), d_->run_options);
    // A stopped job's last word is the stop's "stopped", which still needs the lease.
    if (!ctx.done()) d_->table->forget(job.id);
  }

 private:
  std::shared_ptr<ActionDeps> d_;
};

// Stops a job in a fixed order: cancel its other actions, wait for them, stop the container,
// forget the job. Stopping before the wait could leave a container that a late run had still
// created.
class StopAction final : public jobs::JobAction {
 public:
  explicit StopAction(std::shared_ptr<ActionDeps> deps) : d_(std::move(deps)) {}
  Mode mode() const override { return Mode::kInline; }

  asio::awaitable<void> run(core::Context ctx, client::Job job, jobs::CycleFacts,
                            const jobs::JobReporter& reporter) override {
    // Whatever else of the job is under way (a run still pulling or creating, commands) is
    // cancelled first and given time to clean up, so nothing it creates outlives the stop.
    std::vector<std::string> keys = d_->table->cancelJob(job.id);
    if (!keys.empty()) {
      // Waits up to kStopWaitForActions (30 seconds). Running out of time is only logged and the
      // stop goes on, so a stuck action delays it but cannot block it.
      bool ended = co_await d_->table->waitReleased(keys, kStopWaitForActions);
      if (!ended) {
        log::warn("stop job: earlier actions still running", {{log::keys::kJobId, job.id}});
      }
    }
    auto stopped = co_await stopJob(ctx, *d_->executor, job.id, reporterFor(reporter));
    if (!stopped) {
      // Reported nowhere: the platform lists the stop again and the next one retries.
      log::warn("stop job", {{log::keys::kJobId, job.id}, {log::keys::kError, stopped.error()}});
      // Returns before forget, so the table keeps its entry for the job while the stop has not
      // succeeded.
      co_return;
    }
    d_->table->forget(job.id);
  }

 private:
  std::shared_ptr<ActionDeps> d_;
};

// Runs the job's post-start commands in its container and sends one report with the outcome,
// success or failure. It leaves the job table alone, since the job itself goes on.
class ExecCmdsAction final : public jobs::JobAction {
 public:
  explicit ExecCmdsAction(std::shared_ptr<ActionDeps> deps) : d_(std::move(deps)) {}

  asio::awaitable<void> run(core::Context ctx, client::Job job, jobs::CycleFacts,
                            const jobs::JobReporter& reporter) override {
    core::Context exec_ctx = ctx.withTimeout(kExecCmdsDeadline);
    std::vector<std::string> cmds = job.post_start_cmds.value_or(std::vector<std::string>{});
    auto ran = co_await execPostStartCmds(exec_ctx, *d_->executor, job.id, std::move(cmds),
                                          d_->exec_timings);
    // The commands have returned, so their context is ended now and not left to its 30 minute
    // deadline. The report below does not depend on it.
    exec_ctx.cancel();
    json::object info;
    info["deploy_job_id"] = job.deploy_job_id;
    info["node_id"] = job.node_id;
    std::string status = ran ? client::status::kDeployExecDone : client::status::kDeployExecFailed;
    std::string message = ran ? std::string() : ran.error().message();
    bool sent = co_await reporter.report(reportContext(), job.id, std::move(status),
                                         std::move(message), std::move(info));
    (void)sent;
  }

 private:
  std::shared_ptr<ActionDeps> d_;
};

}  // namespace

// Combines three sources: the platform job, the agent's configuration and this cycle's policy and
// GPU facts. The command comes in already resolved, so job.command is not read here.
JobSpec runJobSpec(const client::Job& job, std::vector<std::string> command,
                   const config::Config& cfg, const client::Policy& policy,
                   const telemetry::GPUInfo& gpus) {
  JobSpec spec;
  spec.job_id = job.id;
  spec.image = job.image;
  spec.command = std::move(command);
  if (job.env) spec.env = JobEnv(job.env->begin(), job.env->end());
  spec.memory_bytes = job.memory_bytes;
  spec.cpus = job.cpus;
  spec.use_gpu = job.use_gpu;
  spec.gpu_available = gpus.available;
  if (job.exposed_ports) {
    spec.exposed_ports = ExposedPortMap(job.exposed_ports->begin(), job.exposed_ports->end());
  }
  // Zero and negative values become 0, which JobSpec defines as the executor's default. Larger
  // values are capped: 4,000,000,000 seconds becomes 3,153,600,000, while 3600 stays as it is.
  spec.max_runtime = job.max_runtime_sec > 0
                         ? std::chrono::seconds(std::min(job.max_runtime_sec, kMaxRuntimeSecCap))
                         : std::chrono::seconds(0);
  spec.network_mode = cfg.docker_network;
  spec.checkpoint_uri = job.checkpoint_uri;
  if (job.connection_info) {
    // A missing or non-string digest leaves the field empty, and the job is still built.
    if (const auto* digest = job.connection_info->if_contains("checkpoint_sha256");
        digest != nullptr && digest->is_string()) {
      spec.checkpoint_sha256 = std::string(digest->get_string());
    }
  }
  spec.max_tenant_disk_mbps = policy.max_tenant_disk_mbps;
  spec.workspace_host_path = job.workspace_host_path;
  spec.gpu_count = gpus.count;
  return spec;
}

void registerContainerActions(jobs::ActionTable& actions, ActionDeps deps) {
  // One shared copy keeps the dependencies alive as long as any action exists. That covers the
  // executor, but cfg and table are plain pointers whose targets the caller must keep alive.
  auto shared = std::make_shared<ActionDeps>(std::move(deps));
  actions.add("run", std::make_shared<RunAction>(shared));
  actions.add("stop", std::make_shared<StopAction>(shared));
  actions.add("exec_cmds", std::make_shared<ExecCmdsAction>(shared));
}

}  // namespace agent::docker
