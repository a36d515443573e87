#include "docker/run_lifecycle.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "docker/container_create.hpp"
#include "docker/executor.hpp"
#include "docker/gpu_alloc.hpp"
#include "docker/image_policy.hpp"
#include "docker/image_pull.hpp"
#include "docker/job_ports.hpp"
#include "docker/job_switches.hpp"
#include "docker/networks.hpp"
#include "docker/workspace_paths.hpp"

namespace agent::docker {

namespace json = boost::json;
namespace log = core::log;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kLogSummaryBytes = 3500;
constexpr int kFailureLogLines = 400;
constexpr std::size_t kSummaryMaxLines = 80;
constexpr int kCleanupStopGraceSeconds = 5;
constexpr int kStopJobGraceSeconds = 15;

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

bool containsAny(std::string_view haystack, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return contains(haystack, n); });
}

// The last `max` bytes of text, starting on a character boundary.
std::string lastBytes(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  std::size_t start = text.size() - max;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return std::string(text.substr(start));
}

}  // namespace

bool isRestorableCheckpointURI(std::string_view uri) {
  for (std::string_view prefix : {"s3://", "orvane://", "direct://", "http://", "https://"}) {
    if (uri.starts_with(prefix)) return true;
  }
  return false;
}

std::string summarizeFailureLogs(std::string_view raw, std::size_t max) {
  raw = core::trimSpace(raw);
  if (raw.empty()) return {};
  std::vector<std::string_view> primary;
  std::vector<std::string_view> secondary;
  std::size_t pos = 0;
  while (pos <= raw.size()) {
    std::size_t end = raw.find('\n', pos);
    if (end == std::string_view::npos) end = raw.size();
    std::string_view line = core::trimSpace(raw.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty()) continue;
    const std::string lower = core::toLowerAscii(line);
    if (containsAny(lower, {"failed core proc", "orchestrator initialization failed",
                            "see root cause above"})) {
      continue;
    }
    const bool child = containsAny(lower, {"stageengine", "stageenginecore", "worker pid"}) ||
                       (contains(lower, "pid=") && !contains(lower, "apiserver"));
    const bool root_cause = containsAny(
        lower, {"valueerror", "cuda", "out of memory", "trust_remote", "custom code", "sm_",
                "not compatible", "no kernel", "capability", "bus error", "killed", "errno"});
    if (child || root_cause) {
      primary.push_back(line);
    } else if (contains(lower, "error") || contains(lower, "traceback")) {
      secondary.push_back(line);
    }
  }
  const auto& picked = primary.empty() ? secondary : primary;
  if (picked.empty()) return {};
  const std::size_t first = picked.size() > kSummaryMaxLines ? picked.size() - kSummaryMaxLines : 0;
  std::string out;
  for (std::size_t i = first; i < picked.size(); ++i) {
    if (!out.empty()) out += '\n';
    out += picked[i];
  }
  if (out.size() > max) out = lastBytes(out, max);
  return out;
}

std::string formatExitWithLogs(std::int64_t exit_code, std::string_view log_tail) {
  std::string out = fmt::format("container exited with code {}", exit_code);
  if (!core::trimSpace(log_tail).empty()) {
    out += kLogTailSeparator;
    out += log_tail;
  }
  return out;
}

boost::asio::awaitable<std::string> tailContainerLogs(core::Context ctx,
                                                      std::shared_ptr<engine::Client> client,
                                                      std::string container_id, int lines) {
  if (lines <= 0) lines = 250;
  engine::LogsOptions opts;
  opts.tail = lines;
  opts.follow = false;
  auto logs = co_await client->containerLogsText(ctx, container_id, opts);
  if (!logs) co_return std::string();
  const std::string_view text = core::trimSpace(logs->text);
  std::string summary = summarizeFailureLogs(text, kLogSummaryBytes);
  if (!summary.empty()) co_return summary;
  co_return lastBytes(text, kLogSummaryBytes);
}

boost::asio::awaitable<WaitOutcome> waitContainer(core::Context ctx,
                                                  std::shared_ptr<engine::Client> client,
                                                  std::string container_id,
                                                  bool preserve_on_cancel) {
  auto waited = co_await client->containerWait(ctx, container_id, "not-running");
  if (waited) co_return WaitOutcome{waited->status_code, std::nullopt};
  if (!ctx.done()) {
    core::Error err = waited.error();
    if (core::trimSpace(err.message()).empty()) {
      err = core::Error(core::Errc::kUnknown, "container wait ended unexpectedly");
    }
    co_return WaitOutcome{-1, std::move(err)};
  }
  core::Error ctx_err = ctx.errOrCancelled();
  if (!(preserve_on_cancel && ctx_err.code() == core::Errc::kCancelled)) {
    auto stopped = co_await client->containerStop(core::Context::background(), container_id,
                                                  kCleanupStopGraceSeconds);
    (void)stopped;
  }
  co_return WaitOutcome{-1, std::move(ctx_err)};
}

boost::asio::awaitable<void> cleanupContainer(core::Context ctx, Executor& executor,
                                              std::string container_id) {
  auto client = executor.client();
  std::string job_id;
  auto inspected = co_await client->containerInspect(ctx, container_id);
  if (inspected && inspected->config) {
    auto it = inspected->config->labels.find(std::string(kLabelJobId));
    if (it != inspected->config->labels.end()) job_id = it->second;
  }
  auto stopped = co_await client->containerStop(ctx, container_id, kCleanupStopGraceSeconds);
  (void)stopped;
  auto removed = co_await client->containerRemove(ctx, container_id, true, true);
  if (!removed) {
    executor.logger().warn("container cleanup failed", {{log::keys::kContainerId, container_id},
                                                        {log::keys::kError, removed.error()}});
    co_return;
  }
  if (!job_id.empty()) {
    auto net = co_await removeJobNetwork(ctx, client, job_id);
    if (!net) {
      executor.logger().warn("isolated job network cleanup failed",
                             {{log::keys::kJobId, job_id}, {log::keys::kError, net.error()}});
    }
  }
}

boost::asio::awaitable<void> preserveFailedContainer(core::Context ctx, Executor& executor,
                                                     std::string container_id, std::string job_id) {
  auto stopped =
      co_await executor.client()->containerStop(ctx, container_id, kCleanupStopGraceSeconds);
  (void)stopped;
  executor.untrackJob(job_id);
  executor.logger().warn("preserved failed container for diagnostics",
                         {{log::keys::kJobId, job_id}, {log::keys::kContainerId, container_id}});
}

namespace {

client::JobStatusUpdate makeUpdate(std::string_view job_id, std::string_view status) {
  client::JobStatusUpdate u;
  u.job_id = std::string(job_id);
  u.status = std::string(status);
  return u;
}

boost::asio::awaitable<void> report(const StatusReporter& reporter, client::JobStatusUpdate u) {
  if (reporter) co_await reporter(std::move(u));
}

boost::asio::awaitable<void> reportFailed(const StatusReporter& reporter, std::string job_id,
                                          std::string container_id, std::string message) {
  client::JobStatusUpdate u = makeUpdate(job_id, client::status::kFailed);
  u.container_id = std::move(container_id);
  u.error_message = std::move(message);
  co_await report(reporter, std::move(u));
}

// The connection info as the readiness wait and the reports see it: rebuilt on every use,
// the last good map kept when a rebuild fails.
struct ConnectionState {
  std::optional<json::object> last;
};

boost::asio::awaitable<std::optional<json::object>> refreshConnection(
    core::Context ctx, std::shared_ptr<Executor> executor, std::string container_id,
    std::optional<WorkspaceSyncInfo> sync, JobSpec spec, std::shared_ptr<ConnectionState> state) {
  auto built = co_await buildConnectionInfo(ctx, *executor, container_id, sync, spec);
  if (built) state->last = *built;
  co_return state->last;
}

boost::asio::awaitable<void> reportWarmingProgress(StatusReporter reporter, std::string job_id,
                                                   std::string container_id, std::string text,
                                                   std::shared_ptr<ConnectionState> state) {
  client::JobStatusUpdate u = makeUpdate(job_id, client::status::kWarming);
  u.container_id = std::move(container_id);
  u.phase_detail = std::move(text);
  if (state->last) u.connection_info = *state->last;
  co_await report(reporter, std::move(u));
}

// After an engine outage, the container running again: the engine may have started it anew
// with other published ports, so the connection info (and with it the relay ports) is built
// again, and a running job whose info changed is reported "running" with the new one.
boost::asio::awaitable<void> reportAfterEngineReturn(core::Context ctx,
                                                     std::shared_ptr<Executor> executor,
                                                     std::string container_id,
                                                     std::optional<WorkspaceSyncInfo> sync,
                                                     JobSpec spec, StatusReporter reporter,
                                                     std::shared_ptr<ConnectionState> state) {
  const std::optional<json::object> before = state->last;
  auto after = co_await refreshConnection(ctx, executor, container_id, sync, spec, state);
  if (!after || after == before) co_return;
  const bool paused = co_await executor->isJobPaused(ctx, spec.job_id);
  if (paused || ctx.done()) co_return;
  client::JobStatusUpdate u = makeUpdate(spec.job_id, client::status::kRunning);
  u.container_id = std::move(container_id);
  u.phase_detail = std::string(kPhaseRunning);
  u.connection_info = std::move(*after);
  co_await report(reporter, std::move(u));
}

// Work done whatever way runJob returns once the job is registered. A stop owns the
// registration of the job it stops: it unregisters the job once the container is really
// gone, so a container whose stop failed keeps its record (and its GPU).
struct RunScope {
  RunScope(std::shared_ptr<Executor> e, std::string id, core::Context stop, core::Context ctx)
      : executor(std::move(e)),
        job_id(std::move(id)),
        stop_ctx(std::move(stop)),
        run_ctx(std::move(ctx)) {}
  std::shared_ptr<Executor> executor;
  std::string job_id;
  core::Context stop_ctx;
  core::Context run_ctx;
  bool registered = false;
  std::optional<std::filesystem::path> checkpoint_dir;

  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;
  ~RunScope() {
    if (registered && !stop_ctx.done()) executor->untrackJob(job_id);
    if (checkpoint_dir) {
      std::error_code ec;
      std::filesystem::remove_all(*checkpoint_dir, ec);
    }
    run_ctx.cancel();
  }
};

core::Result<void> verifyWorkspaceMount(const engine::ContainerInspect& inspected,
                                        std::string_view rechecked) {
  for (const auto& m : inspected.mounts) {
    if (m.type == "bind" && m.source == rechecked) return core::ok();
  }
  return core::fail(core::Errc::kConflict,
                    fmt::format("bind path {} is not the mount source the container was created "
                                "with",
                                rechecked));
}

}  // namespace

boost::asio::awaitable<core::Result<void>> recheckWorkspaceBeforeStart(
    core::Context ctx, std::shared_ptr<engine::Client> client, std::string container_id,
    std::string workspace_host_path, std::optional<std::filesystem::path> root) {
  auto rechecked = root ? recheckBindSourcePathWithin(workspace_host_path, *root)
                        : recheckBindSourcePath(workspace_host_path);
  if (!rechecked) co_return core::fail(rechecked.error().wrap("recheck workspace before start"));
  auto inspected = co_await client->containerInspect(ctx, container_id);
  if (!inspected) co_return core::fail(inspected.error().wrap("recheck workspace before start"));
  auto same = verifyWorkspaceMount(*inspected, *rechecked);
  if (!same) co_return core::fail(same.error().wrap("recheck workspace before start"));
  co_return core::ok();
}

namespace {

// The end of a run whose container has stopped (or whose time is up): the log tail of a
// failure, the container removed (or kept, stopped, for a failed job with egress), and the
// final report: "completed", or "failed" with the exit text or the error and the tail.
boost::asio::awaitable<void> endOfRun(std::shared_ptr<Executor> executor, const JobSpec& spec,
                                      std::string container_id, const StatusReporter& reporter,
                                      WaitOutcome outcome, bool deadline_passed) {
  const std::string& job_id = spec.job_id;
  const bool run_failed = deadline_passed || outcome.error || outcome.exit_code != 0;
  std::string log_tail;
  if (run_failed) {
    log_tail = co_await tailContainerLogs(core::Context::background(), executor->client(),
                                          container_id, kFailureLogLines);
  }
  if (run_failed && wantContainerEgress(spec.env)) {
    co_await preserveFailedContainer(core::Context::background(), *executor, container_id, job_id);
  } else {
    co_await cleanupContainer(core::Context::background(), *executor, container_id);
  }

  client::JobStatusUpdate u = makeUpdate(job_id, client::status::kCompleted);
  u.container_id = container_id;
  u.exit_code = static_cast<int>(outcome.exit_code);
  const auto with_tail = [&log_tail](std::string text) {
    if (!log_tail.empty()) {
      text += kLogTailSeparator;
      text += log_tail;
    }
    return text;
  };
  if (deadline_passed) {
    u.status = client::status::kFailed;
    u.error_message = with_tail("max runtime exceeded");
  } else if (outcome.error) {
    u.status = client::status::kFailed;
    u.error_message = with_tail(outcome.error->message());
  } else if (outcome.exit_code != 0) {
    u.status = client::status::kFailed;
    u.error_message = formatExitWithLogs(outcome.exit_code, log_tail);
  }
  co_await report(reporter, std::move(u));
}

// The job's own context: the supervisor's (which only a stop cancels) with the job's maximum
// run time as deadline, counted from the pull on.
core::Context runContext(const core::Context& stop_ctx, const Executor& executor,
                         const JobSpec& spec) {
  auto max_runtime = std::chrono::duration_cast<std::chrono::nanoseconds>(spec.max_runtime);
  if (max_runtime < 1s) max_runtime = executor.maxRuntime();
  return stop_ctx.withTimeout(
      std::chrono::duration_cast<core::Context::Clock::duration>(max_runtime));
}

}  // namespace

boost::asio::awaitable<void> runJob(core::Context stop_ctx, std::shared_ptr<Executor> executor,
                                    JobSpec spec, StatusReporter reporter, RunOptions options) {
  const std::string job_id = spec.job_id;
  const auto& logger = executor->logger();

  // 1. The job's own context.
  core::Context run_ctx = runContext(stop_ctx, *executor, spec);
  RunScope scope(executor, job_id, stop_ctx, run_ctx);
  // Once a stop is under way the stop reports, and "stopped" must stay the platform's last
  // word: failures from then on end the run quietly.
  const auto stopping = [&stop_ctx] { return stop_ctx.done(); };

  // 2-3. Policy checks before anything is reported.
  if (auto r = validateImmutableImageReference(spec.image); !r) {
    if (!stopping()) co_await reportFailed(reporter, job_id, "", r.error().message());
    co_return;
  }
  if (auto r = checkGpuGate(spec); !r) {
    if (!stopping()) co_await reportFailed(reporter, job_id, "", r.error().message());
    co_return;
  }

  // 4-5. Pull.
  {
    client::JobStatusUpdate u = makeUpdate(job_id, client::status::kPulling);
    u.phase_detail = std::string(kPhasePulling);
    co_await report(reporter, std::move(u));
  }
  ImagePuller puller(executor->client(), options.hub_mirrors);
  auto pulled = co_await puller.pullImage(run_ctx, spec.image);
  if (!pulled) {
    if (!stopping())
      co_await reportFailed(reporter, job_id, "",
                            fmt::format("pull image: {}", pulled.error().message()));
    co_return;
  }
  if (!pulled->empty()) spec.image = *pulled;

  // 6. Restore preparation.
  std::optional<RestoreSupport::Prepared> checkpoint;
  if (!spec.checkpoint_uri.empty() && isRestorableCheckpointURI(spec.checkpoint_uri)) {
    const bool platform_store = spec.checkpoint_uri.starts_with("orvane://");
    core::Result<RestoreSupport::Prepared> prepared = core::fail(
        core::Errc::kUnsupportedPlatform, "checkpoint restore is not supported by this build");
    if (options.restore) {
      prepared = co_await options.restore->prepareRestore(run_ctx, spec.checkpoint_uri, job_id,
                                                          spec.checkpoint_sha256);
    }
    if (!prepared) {
      // A failed preparation cleans up its own scratch files.
      if (!stopping())
        co_await reportFailed(
            reporter, job_id, "",
            fmt::format("prepare checkpoint restore: {}", prepared.error().message()));
      co_return;
    }
    if (!platform_store) scope.checkpoint_dir = prepared->dir;
    logger.info("checkpoint prepared for restore",
                {{log::keys::kJobId, job_id}, {"dir", prepared->dir}, {"name", prepared->name}});
    checkpoint = std::move(*prepared);
  }

  // 7. GPU allocation and creation happen under the allocation lock.
  auto locked = co_await executor->lockGpuAllocation(run_ctx);
  if (!locked) {
    if (!stopping()) co_await reportFailed(reporter, job_id, "", locked.error().message());
    co_return;
  }
  std::optional<AsyncMutex::Guard> gpu_lock(std::move(*locked));
  int gpu_index = 0;
  if (spec.use_gpu && spec.gpu_available) {
    auto index =
        co_await executor->allocateGpuIndex(run_ctx, gpuDeviceIndex(spec.env), spec.gpu_count);
    if (!index) {
      gpu_lock.reset();
      if (!stopping()) co_await reportFailed(reporter, job_id, "", index.error().message());
      co_return;
    }
    gpu_index = *index;
  }

  // 8. Web terminal jobs run the terminal as their command.
  const bool terminal = wantsTtyd(spec);
  if (terminal) {
    if (!options.terminal) {
      gpu_lock.reset();
      if (!stopping())
        co_await reportFailed(
            reporter, job_id, "",
            "web terminal (ttyd): the web terminal is not supported by this build");
      co_return;
    }
    // "-i lo": the terminal listens on the container's loopback only (the relay's way in).
    spec.command = {"/usr/local/bin/ttyd", "-W", "-p", "7681", "-i", "lo", "bash"};
  }
  // A read-only root cannot receive the terminal programs by copy: they are mounted instead.
  std::vector<Mount> terminal_mounts;
  if (terminal) {
    auto mounts = co_await options.terminal->mounts(run_ctx, spec);
    if (!mounts) {
      gpu_lock.reset();
      if (!stopping())
        co_await reportFailed(
            reporter, job_id, "",
            fmt::format("inject ttyd before start: {}", mounts.error().message()));
      co_return;
    }
    terminal_mounts = std::move(*mounts);
  }

  // 9. Create.
  auto created = co_await createContainer(run_ctx, executor->client(), spec, gpu_index,
                                          executor->containerSettings(), executor->networkMode(),
                                          std::move(terminal_mounts));
  if (!created) {
    gpu_lock.reset();
    if (!stopping())
      co_await reportFailed(reporter, job_id, "",
                            fmt::format("create container: {}", created.error().message()));
    co_return;
  }
  const std::string container_id = *created;

  // 10. The terminal program goes in before the start.
  if (terminal) {
    auto injected = co_await options.terminal->inject(run_ctx, container_id, job_id);
    if (!injected) {
      gpu_lock.reset();
      co_await cleanupContainer(core::Context::background(), *executor, container_id);
      if (!stopping())
        co_await reportFailed(
            reporter, job_id, container_id,
            fmt::format("inject ttyd before start: {}", injected.error().message()));
      co_return;
    }
  }

  // A stop that came while the container was being created: it is removed here, since the
  // stop waits for this task before it looks for the job's containers.
  if (stopping()) {
    gpu_lock.reset();
    co_await cleanupContainer(core::Context::background(), *executor, container_id);
    co_return;
  }

  // 11. Register. Only a stop cancels the job context.
  core::Context job_ctx = run_ctx;
  std::function<void()> cancel = [stop_ctx] { stop_ctx.cancel(); };
  executor->trackJob(job_id, container_id, spec.use_gpu, gpu_index, std::move(cancel),
                     wantNoIdlePause(spec.env));
  scope.registered = true;
  gpu_lock.reset();

  // A failure after registration removes the container, unless a stop is under way: the stop
  // removes it and reports "stopped" itself, which must stay the platform's last word.

  // 12. Workspace sync server (only without a host workspace).
  std::optional<WorkspaceSyncInfo> sync;
  if (spec.workspace_host_path.empty() && options.sync) {
    auto started = co_await options.sync->start(job_ctx, container_id, job_id);
    if (!started) {
      logger.warn("workspace sync server failed",
                  {{log::keys::kJobId, job_id}, {log::keys::kError, started.error()}});
    } else {
      executor->registerSyncCleanup(job_id, std::move(started->second));
      sync = std::move(started->first);
    }
  }

  // 13. Warming.
  {
    client::JobStatusUpdate u = makeUpdate(job_id, client::status::kWarming);
    u.container_id = container_id;
    u.phase_detail = std::string(kPhaseWarming);
    co_await report(reporter, std::move(u));
  }

  // Failure after the container exists: clean up and report, unless a stop is under way.
  std::optional<std::string> failure;

  // 14. Start (or restore).
  if (checkpoint) {
    auto restored = co_await options.restore->restoreContainer(job_ctx, container_id, *checkpoint);
    if (!restored) {
      failure = fmt::format("restore checkpoint: {}", restored.error().message());
    } else if (spec.use_gpu) {
      auto gpu = co_await options.restore->restoreGpuState(job_ctx, container_id);
      if (!gpu) logger.warn("cuda restore after checkpoint", {{"err", gpu.error()}});
    }
  } else {
    // The engine resolves the workspace path again at start: it must still be the directory
    // the container was created with.
    if (!spec.workspace_host_path.empty()) {
      auto rechecked =
          co_await recheckWorkspaceBeforeStart(job_ctx, executor->client(), container_id,
                                               spec.workspace_host_path, options.workspace_root);
      if (!rechecked) failure = rechecked.error().message();
    }
    if (!failure) {
      auto started = co_await executor->client()->containerStart(job_ctx, container_id);
      if (!started) failure = fmt::format("start container: {}", started.error().message());
    }
  }

  // 15-16. Web terminal.
  if (!failure && terminal) {
    auto ensured = co_await options.terminal->ensure(job_ctx, container_id, spec);
    if (!ensured) {
      failure = fmt::format("web terminal (ttyd): {}", ensured.error().message());
    } else {
      options.terminal->startSetup(job_ctx, container_id, spec);
    }
  }

  // 17-18. Connection info.
  auto conn_state = std::make_shared<ConnectionState>();
  if (!failure) {
    auto built = co_await buildConnectionInfo(job_ctx, *executor, container_id, sync, spec);
    conn_state->last = built ? std::move(*built) : fallbackConnectionInfo(spec);
    client::JobStatusUpdate u = makeUpdate(job_id, client::status::kWarming);
    u.container_id = container_id;
    u.phase_detail = std::string(kPhaseWarming);
    u.connection_info = *conn_state->last;
    co_await report(reporter, std::move(u));
  }

  // 19. Post-start commands, for services reached through the platform.
  if (!failure && connString(*conn_state->last, kConnAccessMode) == kAccessModePlatformProxy) {
    auto ran =
        co_await runPostStartCmds(job_ctx, executor->client(), container_id, spec, options.exec);
    if (!ran) failure = fmt::format("post-start commands: {}", ran.error().message());
  }

  // 20. Service readiness; progress goes out as "warming".
  if (!failure) {
    std::shared_ptr<Executor> exec_ref = executor;
    ConnectionSource source = [job_ctx, exec_ref, container_id, sync, spec, conn_state]() {
      return refreshConnection(job_ctx, exec_ref, container_id, sync, spec, conn_state);
    };
    ReadinessProgress progress = [reporter, job_id, container_id, conn_state](std::string text) {
      return reportWarmingProgress(reporter, job_id, container_id, std::move(text), conn_state);
    };
    // A container that stops while warming ends the wait at once. A failed one ends the job
    // as it would once running (endOfRun): exit code, exit text with the log tail, the
    // container kept for a job with egress. One that exited 0 goes on to the end of the job.
    ContainerWatch watch = engineContainerWatch(executor->client(), container_id);
    auto ready = co_await waitForServiceReadyRefresh(
        job_ctx, std::move(source), std::move(progress), options.readiness, std::move(watch));
    const std::optional<std::int64_t> exited = ready ? std::nullopt : ready.error().exitCode();
    if (!ready && !exited) {
      failure = fmt::format("service ready: {}", ready.error().message());
    } else if (exited && *exited != 0 && stopping()) {
      failure = formatExitWithLogs(*exited, "");  // the stop reports
    } else if (exited && *exited != 0) {
      co_await endOfRun(executor, spec, container_id, reporter, WaitOutcome{*exited, std::nullopt},
                        false);
      co_return;
    }
  }

  // 21. The terminal again: the readiness wait may have taken long.
  if (!failure && terminal) {
    auto ensured = co_await options.terminal->ensure(job_ctx, container_id, spec);
    if (!ensured) failure = fmt::format("web terminal (ttyd): {}", ensured.error().message());
  }

  if (failure) {
    if (stopping()) {
      logger.info("job stopped during start-up", {{log::keys::kJobId, job_id}});
      co_return;
    }
    co_await cleanupContainer(core::Context::background(), *executor, container_id);
    if (!stopping()) co_await reportFailed(reporter, job_id, container_id, std::move(*failure));
    co_return;
  }

  // 22. Running. A failed rebuild keeps the last good connection info.
  {
    auto rebuilt = co_await buildConnectionInfo(job_ctx, *executor, container_id, sync, spec);
    if (rebuilt) conn_state->last = std::move(*rebuilt);
    client::JobStatusUpdate u = makeUpdate(job_id, client::status::kRunning);
    u.container_id = container_id;
    u.phase_detail = std::string(kPhaseRunning);
    if (conn_state->last) u.connection_info = *conn_state->last;
    co_await report(reporter, std::move(u));
  }

  // 23. The terminal's periodic re-check, for as long as the job runs.
  if (terminal) options.terminal->startRecheck(job_ctx, container_id, spec);

  // 24. Wait for the end of the container or of the job's time; an engine outage is not the
  // container's end.
  EngineReturned engine_returned = [job_ctx, executor, container_id, sync, spec, reporter,
                                    conn_state]() {
    return reportAfterEngineReturn(job_ctx, executor, container_id, sync, spec, reporter,
                                   conn_state);
  };
  WaitOutcome outcome = co_await waitContainerEnd(job_ctx, *executor, job_id, container_id,
                                                  options.engine_retry, std::move(engine_returned));

  // 25. Cancelled while registered: only a stop does that, and the stop reports.
  const auto ctx_err = job_ctx.err();
  const bool cancelled = ctx_err && ctx_err->code() == core::Errc::kCancelled;
  // A stop may already have unregistered the job by the time this task wakes: either way the
  // stop removes the container and reports "stopped".
  if (cancelled && stopping()) {
    logger.info("job stopped on request", {{log::keys::kJobId, job_id}});
    co_return;
  }
  if (cancelled && executor->isRunning(job_id)) {
    client::JobStatusUpdate u = makeUpdate(job_id, client::status::kHostOffline);
    u.container_id = container_id;
    u.error_message = "agent_shutdown";
    u.phase_detail = std::string(kPhaseHostOffline);
    if (conn_state->last) u.connection_info = *conn_state->last;
    co_await report(reporter, std::move(u));
    co_return;
  }

  // 26-28. The end.
  const bool deadline_passed = ctx_err && ctx_err->code() == core::Errc::kDeadlineExceeded;
  co_await endOfRun(executor, spec, container_id, reporter, outcome, deadline_passed);
}

boost::asio::awaitable<core::Result<void>> stopJob(core::Context ctx, Executor& executor,
                                                   std::string job_id, StatusReporter reporter) {
  auto client = executor.client();
  auto container = executor.registry().containerId(job_id);
  if (container) {
    const std::string container_id = *container;
    if (auto cancel = executor.registry().cancelFunction(job_id)) cancel();
    auto stopped = co_await client->containerStop(ctx, container_id, kStopJobGraceSeconds);
    if (!stopped && stopped.error().code() != core::Errc::kNotFound &&
        stopped.error().code() != core::Errc::kConflict) {
      co_return core::fail(stopped.error().wrap(fmt::format("stop container {}", container_id)));
    }
    auto removed = co_await client->containerRemove(ctx, container_id, true, true);
    if (!removed && removed.error().code() != core::Errc::kNotFound) {
      co_return core::fail(removed.error().wrap(fmt::format("remove container {}", container_id)));
    }
    auto net = co_await removeJobNetwork(ctx, client, job_id);
    if (!net) {
      executor.logger().warn("remove isolated job network failed",
                             {{log::keys::kJobId, job_id}, {log::keys::kError, net.error()}});
    }
    executor.untrackJob(job_id);
    client::JobStatusUpdate u = makeUpdate(job_id, client::status::kStopped);
    u.container_id = container_id;
    co_await report(reporter, std::move(u));
    co_return core::ok();
  }

  // Not tracked by this process: its containers may still run (left by an earlier agent, or
  // a stop that failed before). Every container labelled with the job goes, by name and by
  // label, before "stopped" is reported.
  auto removed = co_await executor.removeJobContainerByName(ctx, job_id);
  if (!removed && removed.error().code() != core::Errc::kConflict) {
    co_return core::fail(
        removed.error().wrap(fmt::format("remove container {}", containerName(job_id))));
  }
  if (!removed) {
    executor.logger().warn("stop untracked job: container of that name belongs to another job",
                           {{log::keys::kJobId, job_id}, {"name", containerName(job_id)}});
  }
  auto labelled = co_await removeLabelledJobContainers(ctx, executor, job_id);
  if (!labelled) co_return core::fail(labelled.error());
  auto net = co_await removeJobNetwork(ctx, client, job_id);
  (void)net;
  co_await report(reporter, makeUpdate(job_id, client::status::kStopped));
  co_return core::ok();
}

boost::asio::awaitable<core::Result<int>> removeLabelledJobContainers(core::Context ctx,
                                                                      Executor& executor,
                                                                      std::string job_id) {
  engine::ListContainersOptions opts;
  opts.all = true;
  opts.filters["label"] = {fmt::format("{}={}", kLabelJobId, job_id)};
  auto listed = co_await executor.client()->containerList(ctx, opts);
  if (!listed) co_return core::fail(listed.error().wrap("list job containers"));
  int count = 0;
  for (const auto& c : *listed) {
    // The engine filtered by label; the label is checked here again all the same.
    auto it = c.labels.find(std::string(kLabelJobId));
    if (it == c.labels.end() || it->second != job_id) continue;
    auto gone = co_await executor.client()->containerRemove(ctx, c.id, true, true);
    if (!gone && gone.error().code() != core::Errc::kNotFound) {
      co_return core::fail(gone.error().wrap(fmt::format("remove container {}", c.id)));
    }
    ++count;
  }
  co_return count;
}

}  // namespace agent::docker
