#pragma once

// Reconciliation after an agent restart. Tenants' containers outlive the agent process, so a
// new process finds every container labelled as the agent's and decides for each: remove it
// (the platform stopped the job), report how it ended while the agent was away and remove it,
// or re-attach it. A re-attached job is a full citizen again: registered in the executor (GPU
// index, published and relay ports rebuilt from its connection info), claimed in the job
// table under its run key (so a later stop cancels its watcher and removes the container),
// known to governance when it stays paused, and watched by a task that reports its end like
// the end of a run.
//
// Watchers run on a context of their own, a child of a fresh background context that only a
// stop of the job cancels, so stopping the agent leaves the containers alone. A watcher whose
// context is cancelled leaves the container and the job's registration to the stop, which
// reports "stopped" itself. A dropped engine connection is never taken for the container's
// end: the watcher waits for the engine to answer again and lets the container's real state
// decide, so an engine restart never removes a running tenant container or reports it failed.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "client/records.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "docker/engine/engine.hpp"
#include "docker/job_params.hpp"
#include "docker/readiness.hpp"
#include "docker/run_lifecycle.hpp"

namespace agent::core {
class TaskGroup;
}
namespace agent::jobs {
class JobReporter;
class JobTable;
}  // namespace agent::jobs

namespace agent::docker {

class Executor;

// Phase detail of a re-attached job while its services are probed again.
inline constexpr std::string_view kPhaseReattachWarming =
    "主机恢复后重新探测服务就绪，此阶段按准备费率计费";

// What the platform's job list says about a job.
struct InstanceAnswer {
  bool exists = false;  // the platform still wants the job (its action is not "stop")
  bool known = false;   // the platform answered for this job at all
};
// Asked once per labelled container; must not block.
using InstanceVerifier =
    std::function<InstanceAnswer(const core::Context& ctx, const std::string& job_id)>;

// The verifier of the start-up job poll: with a platform host ID known and the job in `jobs`,
// (action != "stop", known); otherwise (exists, not known).
InstanceVerifier jobListVerifier(const std::vector<client::Job>& jobs, bool host_id_known);

// The reporter of reconciliation and its watchers over the job supervisor's one: a "paused"
// report first marks the job paused for governance (so the normal rules resume it); every
// report gets a 30 s time-out of its own. Both must outlive the watchers.
StatusReporter reconcileReporter(const jobs::JobReporter& reporter, jobs::JobTable& table);

// What reconciliation and its watchers act on. The pointers must outlive every watcher.
struct ReconcileDeps {
  std::shared_ptr<Executor> executor;
  // In-flight claims (run key = job ID) and the job's lease and marks. May be null (no claims).
  jobs::JobTable* table = nullptr;
  // Every status report; may be empty (nothing is reported).
  StatusReporter reporter;
  // Owner of the watcher tasks. Required.
  core::TaskGroup* watchers = nullptr;
  // Readiness timings, and the terminal and workspace sync support when this build has them.
  RunOptions run_options;
  EngineRetry engine_retry;
};

// A re-attached job as its watcher sees it.
struct ReattachedJob {
  std::string job_id;
  std::string container_id;
  JobSpec spec;  // rebuilt from the container (reattachedJobSpec)
  std::optional<WorkspaceSyncInfo> sync;
  // The connection info last reported for the job, if any.
  std::optional<boost::json::object> connection;
  // The job's context, which only a stop of the job cancels.
  core::Context ctx;
};

// The run parameters rebuilt from a container: job ID, GPU use (any device request), the
// environment split at the first "=", the exposed ports each with host port "0".
JobSpec reattachedJobSpec(const engine::ContainerInspect& container, const std::string& job_id);

// Reconciles every container labelled "orvane.agent=true" (and with the executor's extra
// labels, which tests use to keep to their own containers), stopped ones included, in list
// order. Per container: no job label -> ignored; the verifier knows the job is stopped ->
// cleaned up and reported "stopped"; already registered -> skipped; inspection fails ->
// logged, skipped; running or paused -> re-attached; exited -> cleaned up, silently when the
// platform still wants the job, else reported "completed" / "failed" ("container exited with
// code %d before agent reconcile"). Only the listing fails the whole: "list containers: %w".
// Runs before the job poller starts; watchers go to deps.watchers.
[[nodiscard]] boost::asio::awaitable<core::Result<void>> reconcileContainers(
    core::Context ctx, ReconcileDeps deps, std::optional<InstanceVerifier> verifier);

// Start-up's call: reconcileContainers with `reporter` wrapped by reconcileReporter. Logs the
// outcome (Error "container reconcile failed" and, with jobs still tracked, Info "continuing
// with active containers despite reconcile error"; on success with tracked jobs Info
// "reconciled running containers") and returns the error text for the heartbeat's alert,
// empty on success.
struct StartupReconcile {
  std::shared_ptr<Executor> executor;
  jobs::JobTable* table = nullptr;
  const jobs::JobReporter* reporter = nullptr;
  core::TaskGroup* watchers = nullptr;
  // Absent when the start-up job poll failed.
  std::optional<InstanceVerifier> verifier;
  RunOptions run_options;
  EngineRetry engine_retry;
};
[[nodiscard]] boost::asio::awaitable<std::string> reconcileAtStartup(core::Context ctx,
                                                                     StartupReconcile in);

// A running re-attached job: builds its connection info (registering its relay ports) and
// reports "warming", probes its services again, reports "running", then watches it to its
// end. A failed readiness wait removes the container and reports "failed" with "service
// ready after reconnect: %v"; a container that stops during the wait goes straight to the
// end of the watch. Unregisters the job and releases its claim when it ends, unless a stop
// is under way.
[[nodiscard]] boost::asio::awaitable<void> watchReattachedContainerReady(ReconcileDeps deps,
                                                                         ReattachedJob job);

// Waits for the container's end, then reads the log tail (on failure), removes the container
// and reports "completed" or "failed" with its exit code. Unregisters the job and releases its
// claim when it ends, unless a stop is under way (then it reports nothing and leaves the
// container and the registration to the stop).
[[nodiscard]] boost::asio::awaitable<void> watchReattachedContainer(ReconcileDeps deps,
                                                                    ReattachedJob job);

// Every non-zero host port published by the agent's running or paused containers (labelled
// as for reconciliation), as decimal text, first-seen order, without duplicates. Empty without
// a client or when the listing fails.
[[nodiscard]] boost::asio::awaitable<std::vector<std::string>> publishedHostPorts(
    core::Context ctx, const Executor& executor);

}  // namespace agent::docker
