// The watchers of re-attached containers: readiness after the restart, then the container's
// end, checked against the engine so that an engine restart is never taken for an exit.

#include <algorithm>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "core/log.hpp"
#include "docker/executor.hpp"
#include "docker/reconcile.hpp"
#include "jobs/job_table.hpp"

namespace agent::docker {

namespace asio = boost::asio;
namespace json = boost::json;
namespace log = core::log;

namespace {

constexpr int kEndLogLines = 250;

// Ends the watch of a job, whichever way its watcher returns. A stop owns the job once it has
// cancelled the job's context: it removes the container, unregisters the job and reports
// "stopped", so only the claim is given back then. Otherwise the job is unregistered (its sync
// server, terminal relay and relay ports go with it) and its lease and marks are forgotten.
// The claim goes last, so a stop waiting for it finds the job's state settled.
class WatchScope {
 public:
  WatchScope(const ReconcileDeps& deps, const ReattachedJob& job) : deps_(deps), job_(job) {}
  WatchScope(const WatchScope&) = delete;
  WatchScope& operator=(const WatchScope&) = delete;
  ~WatchScope() {
    const bool stopping = job_.ctx.done();
    if (!stopping) {
      deps_.executor->untrackJob(job_.job_id);
      if (deps_.table) deps_.table->forget(job_.job_id);
    }
    // Background work tied to the job (terminal re-ensure tasks) ends with its context.
    job_.ctx.cancel();
    if (deps_.table) deps_.table->release(job_.job_id);
  }

 private:
  const ReconcileDeps& deps_;
  const ReattachedJob& job_;
};

client::JobStatusUpdate update(const ReattachedJob& job, std::string_view status) {
  client::JobStatusUpdate u;
  u.job_id = job.job_id;
  u.status = std::string(status);
  u.container_id = job.container_id;
  return u;
}

asio::awaitable<void> report(const StatusReporter& reporter, client::JobStatusUpdate u) {
  if (reporter) co_await reporter(std::move(u));
}

// The connection info as the watcher last built it; a failed rebuild keeps the last good one.
struct ConnectionState {
  std::optional<json::object> last;
};

asio::awaitable<std::optional<json::object>> refreshConnection(
    core::Context ctx, std::shared_ptr<Executor> executor, ReattachedJob job,
    std::shared_ptr<ConnectionState> state) {
  auto built = co_await buildConnectionInfo(ctx, *executor, job.container_id, job.sync, job.spec);
  if (built) state->last = std::move(*built);
  co_return state->last;
}

asio::awaitable<void> reportWarmingProgress(StatusReporter reporter, ReattachedJob job,
                                            std::string text,
                                            std::shared_ptr<ConnectionState> state) {
  client::JobStatusUpdate u = update(job, client::status::kWarming);
  u.phase_detail = std::move(text);
  if (state->last) u.connection_info = *state->last;
  co_await report(reporter, std::move(u));
}

// After the engine came back with the container running: its published ports may have moved
// with the restart, so the connection info (relay ports, published ports) is built again, and
// a running job whose info changed is reported "running" with the new one.
asio::awaitable<void> refreshAfterEngineReturn(const ReconcileDeps& deps, const ReattachedJob& job,
                                               std::shared_ptr<ConnectionState> state) {
  std::optional<json::object> before = state->last;
  auto after = co_await refreshConnection(job.ctx, deps.executor, job, state);
  if (!after || after == before) co_return;
  const bool paused = co_await deps.executor->isJobPaused(job.ctx, job.job_id);
  if (paused || job.ctx.done()) co_return;
  client::JobStatusUpdate u = update(job, client::status::kRunning);
  u.phase_detail = std::string(kPhaseRunning);
  u.connection_info = std::move(*after);
  co_await report(deps.reporter, std::move(u));
}

// Waits for the container's end and reports it; nothing when a stop comes first.
asio::awaitable<void> watchToEnd(const ReconcileDeps& deps, const ReattachedJob& job,
                                 std::shared_ptr<ConnectionState> state) {
  const auto& logger = deps.executor->logger();
  auto client = deps.executor->client();
  const ReconcileDeps* deps_ptr = &deps;
  const ReattachedJob* job_ptr = &job;
  EngineReturned on_return = [deps_ptr, job_ptr, state]() {
    return refreshAfterEngineReturn(*deps_ptr, *job_ptr, state);
  };
  WaitOutcome end = co_await waitContainerEnd(job.ctx, *deps.executor, job.job_id, job.container_id,
                                              deps.engine_retry, on_return);
  if (job.ctx.done()) {
    logger.info("re-attached job stopped on request", {{log::keys::kJobId, job.job_id}});
    co_return;
  }

  const bool failed = end.error || end.exit_code != 0;
  std::string log_tail;
  if (failed) {
    log_tail = co_await tailContainerLogs(core::Context::background(), client, job.container_id,
                                          kEndLogLines);
  }
  // A failed re-attached container is not kept for diagnostics, egress or not.
  co_await cleanupContainer(core::Context::background(), *deps.executor, job.container_id);

  client::JobStatusUpdate u = update(job, client::status::kCompleted);
  u.exit_code = static_cast<int>(end.exit_code);
  if (end.error) {
    u.status = client::status::kFailed;
    u.error_message = end.error->message();
    if (!log_tail.empty()) {
      u.error_message += kLogTailSeparator;
      u.error_message += log_tail;
    }
  } else if (end.exit_code != 0) {
    u.status = client::status::kFailed;
    u.error_message = formatExitWithLogs(end.exit_code, log_tail);
  }
  co_await report(deps.reporter, std::move(u));
}

}  // namespace

asio::awaitable<void> watchReattachedContainerReady(ReconcileDeps deps, ReattachedJob job) {
  WatchScope scope(deps, job);
  const auto& logger = deps.executor->logger();
  auto state = std::make_shared<ConnectionState>();
  state->last =
      co_await buildConnectionInfo(job.ctx, *deps.executor, job.container_id, job.sync, job.spec);
  if (state->last && deps.reporter) {
    {
      client::JobStatusUpdate u = update(job, client::status::kWarming);
      u.phase_detail = std::string(kPhaseReattachWarming);
      u.connection_info = *state->last;
      co_await report(deps.reporter, std::move(u));
    }
    std::shared_ptr<Executor> executor = deps.executor;
    ConnectionSource source = [executor, job, state]() {
      return refreshConnection(job.ctx, executor, job, state);
    };
    StatusReporter reporter = deps.reporter;
    ReadinessProgress progress = [reporter, job, state](std::string text) {
      return reportWarmingProgress(reporter, job, std::move(text), state);
    };
    ContainerWatch watch = engineContainerWatch(deps.executor->client(), job.container_id);
    auto ready =
        co_await waitForServiceReadyRefresh(job.ctx, std::move(source), std::move(progress),
                                            deps.run_options.readiness, std::move(watch));
    if (job.ctx.done()) {
      logger.info("re-attached job stopped on request", {{log::keys::kJobId, job.job_id}});
      co_return;
    }
    if (!ready && !ready.error().exitCode()) {
      co_await cleanupContainer(core::Context::background(), *deps.executor, job.container_id);
      client::JobStatusUpdate u = update(job, client::status::kFailed);
      u.error_message = fmt::format("service ready after reconnect: {}", ready.error().message());
      co_await report(deps.reporter, std::move(u));
      co_return;
    }
    if (ready) {
      auto rebuilt = co_await refreshConnection(job.ctx, deps.executor, job, state);
      client::JobStatusUpdate u = update(job, client::status::kRunning);
      u.phase_detail = std::string(kPhaseRunning);
      if (rebuilt) u.connection_info = std::move(*rebuilt);
      co_await report(deps.reporter, std::move(u));
    }
    // A container that stopped during the wait is judged and reported by the watch below.
  }
  co_await watchToEnd(deps, job, state);
}

asio::awaitable<void> watchReattachedContainer(ReconcileDeps deps, ReattachedJob job) {
  WatchScope scope(deps, job);
  auto state = std::make_shared<ConnectionState>();
  state->last = job.connection;
  co_await watchToEnd(deps, job, state);
}

}  // namespace agent::docker
