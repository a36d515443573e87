/*
 * Lists the agent's containers through the engine and settles them one after another, so that jobs
 * which outlived the previous agent process are either tracked again or cleaned up. For each
 * container the verifier's answer is weighed first, then the executor's own registration, and only
 * then the inspected state, which leads to re-attachment or to the handling of an exited
 * container. Re-attachment claims the job in the job table, registers it with the executor, and
 * ends by handing the job to a watcher task in the caller's task group. That task outlasts the
 * pass, so what must live as long as the job uses the job's own context, while one-off steps use
 * the caller's. A separate query reuses the same container listing to collect published host
 * ports.
 */
#include "docker/reconcile.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/task_group.hpp"
#include "core/text.hpp"
#include "docker/container_create.hpp"
#include "docker/executor.hpp"
#include "docker/gpu_alloc.hpp"
#include "docker/job_ports.hpp"
#include "docker/job_switches.hpp"
#include "docker/job_volumes.hpp"
#include "jobs/job_reporter.hpp"
#include "jobs/job_table.hpp"

namespace agent::docker {

namespace asio = boost::asio;
namespace log = core::log;
using namespace std::chrono_literals;

namespace {

constexpr auto kReportTimeout = 30s;
constexpr std::string_view kKeyExitCode = "exit_code";
constexpr std::string_view kKeyPaused = "paused";

// Takes pointers and the update by value, so they are copied into the coroutine frame and stay
// valid across the suspension, whatever happens to the caller's lambda.
asio::awaitable<void> reportMarked(const jobs::JobReporter* reporter, jobs::JobTable* table,
                                   client::JobStatusUpdate u) {
  // Governance must know the job is paused before anyone acts on the report.
  if (u.status == client::status::kPaused) {
    table->marks().markPaused(u.job_id, std::chrono::steady_clock::now());
  }
  // Built on a background context, so a cancelled job or start-up context does not cut the report
  // short; only the time-out bounds it.
  const core::Context ctx = core::Context::background().withTimeout(kReportTimeout);
  // The result is dropped on purpose: reconciliation goes on whether or not the report got
  // through.
  bool sent = co_await reporter->report(ctx, std::move(u));
  (void)sent;
}

// An empty reporter makes this a no-op, so callers need not test for one.
asio::awaitable<void> report(const StatusReporter& reporter, client::JobStatusUpdate u) {
  if (reporter) co_await reporter(std::move(u));
}

client::JobStatusUpdate update(const std::string& job_id, std::string_view status,
                               const std::string& container_id) {
  client::JobStatusUpdate u;
  u.job_id = job_id;
  u.status = std::string(status);
  u.container_id = container_id;
  return u;
}

// The listing of the agent's containers: its label, plus the executor's extra labels (empty in
// production; tests mark their own containers with them).
engine::ListContainersOptions agentContainers(const Executor& executor) {
  engine::ListContainersOptions opts;
  // Without this the engine lists running containers only, and those that exited while the agent
  // was away would never be settled.
  opts.all = true;
  std::vector<std::string> labels = {fmt::format("{}=true", kLabelAgent)};
  for (const auto& [key, value] : executor.containerSettings().extra_labels) {
    labels.push_back(fmt::format("{}={}", key, value));
  }
  // The engine combines several label filters with AND, so each extra label narrows the listing
  // further.
  opts.filters["label"] = std::move(labels);
  return opts;
}

// Both tests count: a named volume mounted at the workspace target has another type and is not a
// host workspace.
bool hasWorkspaceBindMount(const engine::ContainerInspect& info) {
  return std::any_of(info.mounts.begin(), info.mounts.end(), [](const engine::MountPoint& m) {
    return m.type == "bind" && m.destination == kWorkspaceTarget;
  });
}

// The workspace sync server of a re-attached job, unless it has a host workspace.
asio::awaitable<std::optional<WorkspaceSyncInfo>> startSync(const ReconcileDeps& deps,
                                                            const ReattachedJob& job,
                                                            const engine::ContainerInspect& info) {
  if (hasWorkspaceBindMount(info)) co_return std::nullopt;
  const auto& logger = deps.executor->logger();
  if (!deps.run_options.sync) {
    logger.info("reconcile workspace sync skipped: not supported by this build",
                {{log::keys::kJobId, job.job_id}});
    co_return std::nullopt;
  }
  // Started on the job's context rather than the reconcile pass's, because the server has to go on
  // serving after the pass is over.
  auto started = co_await deps.run_options.sync->start(job.ctx, job.container_id, job.job_id);
  if (!started) {
    logger.warn("reconcile workspace sync failed",
                {{log::keys::kJobId, job.job_id}, {log::keys::kError, started.error()}});
    co_return std::nullopt;
  }
  // The result is a pair: the connection details go back to the caller, while the cleanup goes to
  // the executor under the job ID.
  deps.executor->registerSyncCleanup(job.job_id, std::move(started->second));
  co_return std::move(started->first);
}

// The web terminal of a re-attached job that wants one.
asio::awaitable<void> ensureTerminal(core::Context ctx, const ReconcileDeps& deps,
                                     const ReattachedJob& job) {
  if (!wantsTtyd(job.spec)) co_return;
  const auto& logger = deps.executor->logger();
  // Recorded before the support check, so the registry holds the spec even when this build cannot
  // start a terminal.
  deps.executor->registry().setTtydSpec(job.job_id, job.spec);
  if (!deps.run_options.terminal) {
    logger.info("reconcile ttyd relay skipped: the web terminal is not supported by this build",
                {{log::keys::kJobId, job.job_id}});
    co_return;
  }
  auto ensured = co_await deps.run_options.terminal->ensure(ctx, job.container_id, job.spec);
  if (!ensured) {
    logger.warn("reconcile ttyd relay failed",
                {{log::keys::kJobId, job.job_id}, {log::keys::kError, ensured.error()}});
    co_return;
  }
  // Reached only after a successful ensure. The recheck gets the job's context because it
  // continues once this pass has returned.
  deps.run_options.terminal->startRecheck(job.ctx, job.container_id, job.spec);
}

// Re-attaches a running or paused container: registration, claim, always-on unpause,
// workspace sync, web terminal, then its watcher.
asio::awaitable<void> reattach(core::Context ctx, const ReconcileDeps& deps,
                               const std::string& job_id, const engine::ContainerInspect& info) {
  Executor& executor = *deps.executor;
  const auto& logger = executor.logger();

  ReattachedJob job;
  job.job_id = job_id;
  job.container_id = info.id;
  job.spec = reattachedJobSpec(info, job_id);
  // The dereference is sound because reattachedJobSpec sets use_gpu only when host_config is
  // present and has device requests.
  const int gpu_index =
      job.spec.use_gpu ? gpuIndexFromDeviceRequests(info.host_config->device_requests) : 0;
  // Only a stop of the job cancels it; a re-attached job has no maximum run time.
  job.ctx = core::Context::background().withCancel();
  // The cancel callback keeps its own copy of the context, since job itself is moved into the
  // watcher below.
  const core::Context job_ctx = job.ctx;
  std::function<void()> cancel = [job_ctx] { job_ctx.cancel(); };

  // The claim comes before any registration: if it is refused, the function returns with nothing
  // tracked and the container untouched. The job ID serves as both job and run key.
  if (deps.table && !deps.table->tryClaim(job_id, job_id, cancel)) {
    logger.warn("reconcile skipped container: an action of its job is in flight",
                {{log::keys::kJobId, job_id}, {log::keys::kContainerId, info.id}});
    co_return;
  }
  const bool always_on = info.config.has_value() && wantNoIdlePause(job.spec.env);
  executor.trackJob(job_id, info.id, job.spec.use_gpu, gpu_index, cancel, always_on);

  // A local copy, because a successful unpause makes the inspected state stale. If the unpause
  // fails it stays true and the job takes the paused path below.
  bool paused = info.state.paused;
  if (paused && always_on) {
    auto unpaused = co_await executor.unpauseJob(ctx, job_id);
    if (!unpaused) {
      logger.warn("reconcile unpause always-on job failed",
                  {{log::keys::kJobId, job_id}, {log::keys::kError, unpaused.error()}});
    } else {
      logger.info("reconcile unpaused always-on job", {{log::keys::kJobId, job_id}});
      paused = false;
    }
  }

  // Must precede building the connection info, which names the sync server's port and token.
  job.sync = co_await startSync(deps, job, info);
  co_await ensureTerminal(ctx, deps, job);

  logger.info(
      "reconciled container",
      {{log::keys::kJobId, job_id}, {log::keys::kContainerId, info.id}, {kKeyPaused, paused}});

  const std::string task_name = "reattached job " + job_id;
  if (paused) {
    // A paused container is not probed for readiness, so its connection info is built here and
    // sent with the paused report. A running one leaves both to its watcher.
    auto conn = co_await buildConnectionInfo(ctx, executor, info.id, job.sync, job.spec);
    client::JobStatusUpdate u = update(job_id, client::status::kPaused, info.id);
    if (conn) u.connection_info = *conn;
    job.connection = std::move(conn);
    co_await report(deps.reporter, std::move(u));
    // deps is copied into the watcher's frame, since the reference held here ends with the
    // reconcile pass.
    deps.watchers->spawn(task_name, watchReattachedContainer(deps, std::move(job)));
  } else {
    deps.watchers->spawn(task_name, watchReattachedContainerReady(deps, std::move(job)));
  }
}

// Reports how a container ended while the agent was away and removes it.
asio::awaitable<void> settleExited(core::Context ctx, const ReconcileDeps& deps,
                                   const std::string& job_id, const engine::ContainerInspect& info,
                                   InstanceAnswer answer) {
  Executor& executor = *deps.executor;
  const std::int64_t exit_code = info.state.exit_code;
  if (answer.known && answer.exists) {
    // The platform still lists the job: the poller starts it again.
    executor.logger().info("reconcile removing exited container still wanted by server",
                           {{log::keys::kJobId, job_id},
                            {log::keys::kContainerId, info.id},
                            {kKeyExitCode, exit_code}});
    co_await cleanupContainer(ctx, executor, info.id);
    co_return;
  }
  // Starts as completed and is turned into failed by a non-zero code: exit code 0 is reported as
  // completed without a message, 137 as failed with "container exited with code 137 before agent
  // reconcile".
  client::JobStatusUpdate u = update(job_id, client::status::kCompleted, info.id);
  u.exit_code = static_cast<int>(exit_code);
  if (exit_code != 0) {
    u.status = client::status::kFailed;
    u.error_message =
        fmt::format("container exited with code {} before agent reconcile", exit_code);
  }
  co_await report(deps.reporter, std::move(u));
  co_await cleanupContainer(ctx, executor, info.id);
  if (deps.table) deps.table->forget(job_id);
}

// Decides the fate of one listed container. Failures are logged and end only this container's
// turn, so the loop in reconcileContainers carries on with the next.
asio::awaitable<void> reconcileOne(core::Context ctx, const ReconcileDeps& deps,
                                   const std::optional<InstanceVerifier>& verifier,
                                   const engine::ContainerSummary& container) {
  Executor& executor = *deps.executor;
  const auto label = container.labels.find(std::string(kLabelJobId));
  // Trimming only serves the blank test; the job ID is used exactly as the label spells it.
  if (label == container.labels.end() || core::trimSpace(label->second).empty()) co_return;
  const std::string job_id = label->second;

  // Defaults to not known, so without a verifier nothing is removed as stopped, and an exited
  // container is reported instead of being removed silently.
  InstanceAnswer answer;
  if (verifier && *verifier) answer = (*verifier)(ctx, job_id);
  if (answer.known && !answer.exists) {
    executor.logger().info("reconcile removing job stopped on server",
                           {{log::keys::kJobId, job_id}, {log::keys::kContainerId, container.id}});
    co_await cleanupContainer(ctx, executor, container.id);
    co_await report(deps.reporter, update(job_id, client::status::kStopped, container.id));
    if (deps.table) deps.table->forget(job_id);
    co_return;
  }

  // Tested after the verifier, so a job stopped on the platform is removed even when it is already
  // registered. Past this point a registered job would be claimed and watched a second time.
  if (executor.isRunning(job_id)) co_return;

  auto inspected = co_await executor.client()->containerInspect(ctx, container.id);
  if (!inspected) {
    executor.logger().warn("reconcile inspect failed", {{log::keys::kContainerId, container.id},
                                                        {log::keys::kJobId, job_id},
                                                        {log::keys::kError, inspected.error()}});
    co_return;
  }
  if (inspected->state.running || inspected->state.paused) {
    co_await reattach(ctx, deps, job_id, *inspected);
  } else {
    co_await settleExited(ctx, deps, job_id, *inspected, answer);
  }
}

}  // namespace

InstanceVerifier jobListVerifier(const std::vector<client::Job>& jobs, bool host_id_known) {
  // Held by shared_ptr so that copies of the returned function share one map. If a job ID occurs
  // twice in the list, the later action wins.
  auto actions = std::make_shared<std::map<std::string, std::string>>();
  for (const auto& job : jobs) actions->insert_or_assign(job.id, job.action);
  return [actions, host_id_known](const core::Context&, const std::string& job_id) {
    auto it = actions->find(job_id);
    // A job missing from the list counts as unknown, not as stopped, so a running container is
    // kept. With action "stop" the answer below is {false, true}, which removes it.
    if (!host_id_known || it == actions->end()) return InstanceAnswer{true, false};
    return InstanceAnswer{it->second != "stop", true};
  };
}

StatusReporter reconcileReporter(const jobs::JobReporter& reporter, jobs::JobTable& table) {
  const jobs::JobReporter* r = &reporter;
  jobs::JobTable* t = &table;
  return [r, t](client::JobStatusUpdate u) { return reportMarked(r, t, std::move(u)); };
}

JobSpec reattachedJobSpec(const engine::ContainerInspect& container, const std::string& job_id) {
  JobSpec spec;
  spec.job_id = job_id;
  // The remaining fields keep their JobSpec defaults; without a config section the environment and
  // ports stay empty.
  spec.use_gpu = container.host_config && !container.host_config->device_requests.empty();
  if (container.config) {
    spec.env = envFromList(container.config->env);
    for (const auto& port : container.config->exposed_ports) spec.exposed_ports[port] = "0";
  }
  return spec;
}

asio::awaitable<core::Result<void>> reconcileContainers(core::Context ctx, ReconcileDeps deps,
                                                        std::optional<InstanceVerifier> verifier) {
  AGENT_CHECK(deps.executor != nullptr);
  AGENT_CHECK(deps.watchers != nullptr);
  auto client = deps.executor->client();
  auto listed = co_await client->containerList(ctx, agentContainers(*deps.executor));
  if (!listed) co_return core::fail(listed.error().wrap("list containers"));
  // Handled one at a time, each container being settled before the next is looked at. deps and
  // verifier live in this coroutine's frame, so the references passed down stay valid.
  for (const auto& container : *listed) {
    co_await reconcileOne(ctx, deps, verifier, container);
  }
  co_return core::ok();
}

asio::awaitable<std::string> reconcileAtStartup(core::Context ctx, StartupReconcile in) {
  ReconcileDeps deps;
  deps.executor = in.executor;
  deps.table = in.table;
  // Needs both: the wrapper marks paused jobs in the table before reporting. With either one
  // absent the reporter stays empty and nothing is reported.
  if (in.reporter && in.table) deps.reporter = reconcileReporter(*in.reporter, *in.table);
  deps.watchers = in.watchers;
  deps.run_options = std::move(in.run_options);
  deps.engine_retry = in.engine_retry;
  auto reconciled = co_await reconcileContainers(ctx, deps, std::move(in.verifier));
  // Read after the pass, so it includes the jobs just re-attached.
  const int tracked = in.executor->activeCount();
  if (!reconciled) {
    log::error("container reconcile failed", {{log::keys::kError, reconciled.error()}});
    if (tracked > 0) {
      log::info("continuing with active containers despite reconcile error",
                {{log::keys::kCount, tracked}});
    }
    co_return reconciled.error().message();
  }
  if (tracked > 0) log::info("reconciled running containers", {{log::keys::kCount, tracked}});
  co_return std::string();
}

asio::awaitable<std::vector<std::string>> publishedHostPorts(core::Context ctx,
                                                             const Executor& executor) {
  std::vector<std::string> out;
  auto client = executor.client();
  if (!client) co_return out;
  auto listed = co_await client->containerList(ctx, agentContainers(executor));
  // A failed listing looks the same to the caller as having no published ports.
  if (!listed) co_return out;
  std::set<std::uint16_t> seen;
  for (const auto& container : *listed) {
    if (container.state != "running" && container.state != "paused") continue;
    for (const auto& port : container.ports) {
      // The engine can list one host port twice, for instance for its IPv4 and IPv6 bindings:
      // 32768 seen twice gives a single "32768". Zero marks a port that is not published and never
      // enters the set.
      if (port.public_port == 0 || !seen.insert(port.public_port).second) continue;
      out.push_back(std::to_string(port.public_port));
    }
  }
  co_return out;
}

}  // namespace agent::docker
