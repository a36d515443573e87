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

// Pings the engine, paced by the retry back-off, until it answers. Logs the outage once and
// the recovery once. False when the job's context ended first.
asio::awaitable<bool> waitForEngine(const ReconcileDeps& deps, const ReattachedJob& job,
                                    const core::Error& cause) {
  const auto& logger = deps.executor->logger();
  logger.warn("docker engine not answering; waiting for it before judging re-attached container",
              {{log::keys::kJobId, job.job_id},
               {log::keys::kContainerId, job.container_id},
               {log::keys::kError, cause}});
  auto client = deps.executor->client();
  EngineRetryBackoff backoff(deps.engine_retry);
  for (;;) {
    bool slept = co_await job.ctx.sleep(backoff.next());
    if (!slept) co_return false;
    const core::Context ping_ctx = job.ctx.withTimeout(deps.engine_retry.ping_timeout);
    auto pinged = co_await client->ping(ping_ctx);
    if (job.ctx.done()) co_return false;
    if (pinged) {
      logger.info("docker engine answers again",
                  {{log::keys::kJobId, job.job_id}, {log::keys::kContainerId, job.container_id}});
      co_return true;
    }
  }
}

// How a container's end is reported.
struct ContainerEnd {
  std::int64_t exit_code = -1;
  std::optional<core::Error> error;
};

// One wait's outcome once checked against the engine.
struct Judged {
  enum class Verdict { kRuns, kEnded, kStopping } verdict = Verdict::kStopping;
  ContainerEnd end;
  bool engine_returned = false;  // the engine stopped answering and came back meanwhile
};

// Judges the end of one wait. While the engine answers, an exit code it gave stands (a
// restart by the container's restart policy counts as an end, as for any run), and a failed
// wait is settled by the container's state. When the engine does not answer, nothing is
// concluded until it answers again; then the container's state alone decides: an engine
// shutdown stops containers and may still answer the wait with their exit code, and the
// engine starts them again when it comes back.
asio::awaitable<Judged> judgeWait(const ReconcileDeps& deps, const ReattachedJob& job,
                                  WaitOutcome waited) {
  auto client = deps.executor->client();
  Judged judged;
  for (;;) {
    if (job.ctx.done()) co_return judged;
    auto inspected = co_await client->containerInspect(job.ctx, job.container_id);
    if (job.ctx.done()) co_return judged;
    if (inspected) {
      const engine::ContainerState& st = inspected->state;
      const bool runs = (st.running && !st.restarting) || st.paused;
      if (!waited.error && !judged.engine_returned) {
        judged.verdict = Judged::Verdict::kEnded;
        judged.end.exit_code = waited.exit_code;
      } else if (runs) {
        judged.verdict = Judged::Verdict::kRuns;
      } else {
        judged.verdict = Judged::Verdict::kEnded;
        judged.end.exit_code = st.exit_code;
      }
      co_return judged;
    }
    if (inspected.error().code() == core::Errc::kNotFound) {
      // Gone: someone removed it. Its exit code, if the wait got one, is the last word.
      judged.verdict = Judged::Verdict::kEnded;
      if (!waited.error && !judged.engine_returned) {
        judged.end.exit_code = waited.exit_code;
      } else {
        judged.end.error = judged.engine_returned ? inspected.error() : *waited.error;
      }
      co_return judged;
    }
    bool back = co_await waitForEngine(deps, job, inspected.error());
    if (!back) co_return judged;
    judged.engine_returned = true;
  }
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
  EngineRetryBackoff pace(deps.engine_retry);
  ContainerEnd end;
  for (;;) {
    WaitOutcome waited = co_await waitContainer(job.ctx, client, job.container_id, true);
    if (job.ctx.done()) break;
    Judged judged = co_await judgeWait(deps, job, std::move(waited));
    if (judged.verdict == Judged::Verdict::kStopping) break;
    if (judged.verdict == Judged::Verdict::kEnded) {
      end = std::move(judged.end);
      break;
    }
    if (judged.engine_returned) {
      pace.reset();
      co_await refreshAfterEngineReturn(deps, job, state);
      continue;
    }
    // The engine answers and the container runs, but the wait failed: try again, paced.
    logger.debug("re-attached container wait failed; waiting again",
                 {{log::keys::kJobId, job.job_id}, {log::keys::kContainerId, job.container_id}});
    bool slept = co_await job.ctx.sleep(pace.next());
    if (!slept) break;
  }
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

std::chrono::milliseconds EngineRetryBackoff::next() {
  const auto first = std::max(retry_.first, std::chrono::milliseconds(1));
  current_ = current_.count() == 0 ? first : current_ * 2;
  current_ = std::min(current_, std::max(retry_.max, first));
  return current_;
}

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
