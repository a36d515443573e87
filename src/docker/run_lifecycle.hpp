#pragma once

// The life of one "run" job: image check, GPU gate, pull, creation, registration, start,
// connection info, post-start commands, service readiness, then waiting for the container to
// end or for the job's maximum run time, with a status report at every phase. Stopping a job
// on the platform's request, and the clean-up, failure preservation and log summary at the
// end of a job, live here too.
//
// A job runs on the context the job supervisor gives it, which only the job's stop cancels
// (so the agent's shutdown leaves running containers alone), with the job's maximum run time
// as deadline. Once that context is cancelled a stop is under way: the run reports nothing
// more, removes what it created before the job was registered, and leaves a registered
// job's container and record to the stop.
//
// Checkpoint restore, the web terminal and the workspace sync server are provided by other
// subsystems through the interfaces below. Without them a job that asks for a restore or a
// web terminal fails with a message that says so, and jobs run without a sync server.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "client/records.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "docker/engine/engine.hpp"
#include "docker/job_params.hpp"
#include "docker/job_volumes.hpp"
#include "docker/post_start.hpp"
#include "docker/readiness.hpp"
#include "docker/run_lifecycle_wait.hpp"

namespace agent::docker {

class Executor;

// Status texts and phase details of a run.
inline constexpr std::string_view kPhasePulling =
    "正在下载 Docker 镜像，此阶段按准备费率计费（约为算力单价的 1/10）";
inline constexpr std::string_view kPhaseWarming =
    "正在启动容器并加载模型，此阶段按准备费率计费（约为算力单价的 1/10）";
inline constexpr std::string_view kPhaseRunning = "算力运行中，按 GPU 全价计费";
inline constexpr std::string_view kPhaseHostOffline = "Agent 重启中，容器已保留";
inline constexpr std::string_view kLogTailSeparator = "\n--- docker logs (tail) ---\n";

// Receives every status update of a job, in order, from the job's own task.
using StatusReporter = std::function<boost::asio::awaitable<void>(client::JobStatusUpdate)>;

// Checkpoint restore, provided by the checkpoint subsystem.
class RestoreSupport {
 public:
  struct Prepared {
    std::string dir;   // local checkpoint directory
    std::string name;  // checkpoint name inside it
  };
  virtual ~RestoreSupport() = default;
  // A non-empty expected_sha256 is the downloaded bundle's required digest.
  [[nodiscard]] virtual boost::asio::awaitable<core::Result<Prepared>> prepareRestore(
      core::Context ctx, std::string uri, std::string job_id, std::string expected_sha256) = 0;
  // Starts the created container from the checkpoint (instead of a plain start).
  [[nodiscard]] virtual boost::asio::awaitable<core::Result<void>> restoreContainer(
      core::Context ctx, std::string container_id, Prepared checkpoint) = 0;
  // Restores GPU state after a GPU job's restore; failures are only logged by the caller.
  [[nodiscard]] virtual boost::asio::awaitable<core::Result<void>> restoreGpuState(
      core::Context ctx, std::string container_id) = 0;
};

// The web terminal, provided by the terminal subsystem.
class TerminalSupport {
 public:
  virtual ~TerminalSupport() = default;
  // Mounts a terminal job's container is created with: the terminal programs, read-only, for
  // a container whose root file system is read-only and so cannot receive copies. Empty for
  // other containers.
  [[nodiscard]] virtual boost::asio::awaitable<core::Result<std::vector<Mount>>> mounts(
      core::Context ctx, JobSpec spec) = 0;
  // Copies the terminal program into the created, not yet started container.
  [[nodiscard]] virtual boost::asio::awaitable<core::Result<void>> inject(core::Context ctx,
                                                                          std::string container_id,
                                                                          std::string job_id) = 0;
  // Makes sure the terminal runs and its relay listens (does nothing for other jobs).
  [[nodiscard]] virtual boost::asio::awaitable<core::Result<void>> ensure(core::Context ctx,
                                                                          std::string container_id,
                                                                          JobSpec spec) = 0;
  // Binds the job's terminal and starts its one-off development set-up, which ends with
  // job_ctx.
  virtual void startSetup(core::Context job_ctx, std::string container_id, JobSpec spec) = 0;
  // Starts the periodic re-check of the job's terminal, which ends with job_ctx.
  virtual void startRecheck(core::Context job_ctx, std::string container_id, JobSpec spec) = 0;
};

// The job's workspace sync server, provided by the sync subsystem.
class SyncSupport {
 public:
  virtual ~SyncSupport() = default;
  // Starts the server for the job; the returned stop function is registered with the job.
  [[nodiscard]] virtual boost::asio::awaitable<
      core::Result<std::pair<WorkspaceSyncInfo, std::function<void()>>>>
  start(core::Context job_ctx, std::string container_id, std::string job_id) = 0;
};

struct RunOptions {
  // Pull-through mirrors of Hub images (ImagePuller); empty: none.
  std::vector<std::string> hub_mirrors;
  ReadinessTimings readiness;
  ExecTimings exec;
  std::shared_ptr<RestoreSupport> restore;
  std::shared_ptr<TerminalSupport> terminal;
  std::shared_ptr<SyncSupport> sync;
  // Root of managed workspaces for the check right before start; the configured root when
  // empty.
  std::optional<std::filesystem::path> workspace_root;
  // How the wait for the container's end rides out an engine outage (waitContainerEnd).
  EngineRetry engine_retry;
};

// The check right before a container with a host workspace starts: the path is walked again
// (no link anywhere below the root, still a directory) and must be the bind mount source the
// container was created with. "recheck workspace before start: %w".
[[nodiscard]] boost::asio::awaitable<core::Result<void>> recheckWorkspaceBeforeStart(
    core::Context ctx, std::shared_ptr<engine::Client> client, std::string container_id,
    std::string workspace_host_path, std::optional<std::filesystem::path> root = std::nullopt);

// URIs a checkpoint can be restored from: s3://, orvane://, direct://, http://, https://.
bool isRestorableCheckpointURI(std::string_view uri);

// The lines of a log that explain a failure (child-process and root-cause lines, else error
// and traceback lines), the last 80 of them, cut to the last `max` bytes.
std::string summarizeFailureLogs(std::string_view raw, std::size_t max);
// "container exited with code N", followed by the separator and the tail when it is not blank.
std::string formatExitWithLogs(std::int64_t exit_code, std::string_view log_tail);

// The last `lines` lines (<= 0: 250) of the container's output, summarised; the last 3500
// bytes when nothing in them explains a failure; empty on any error.
[[nodiscard]] boost::asio::awaitable<std::string> tailContainerLogs(
    core::Context ctx, std::shared_ptr<engine::Client> client, std::string container_id, int lines);

// Waits until the container is no longer running. When ctx ends first: with
// preserve_on_cancel and a cancellation the container is left alone; otherwise it is stopped
// (5 s grace) before returning; both return -1 and the context's error.
[[nodiscard]] boost::asio::awaitable<WaitOutcome> waitContainer(
    core::Context ctx, std::shared_ptr<engine::Client> client, std::string container_id,
    bool preserve_on_cancel);

// Stops (5 s grace) and removes the container with its anonymous volumes, then its job's
// network (taken from the container's orvane.job_id label). Failures are logged.
[[nodiscard]] boost::asio::awaitable<void> cleanupContainer(core::Context ctx, Executor& executor,
                                                            std::string container_id);
// Stops the failed container, unregisters the job and keeps the container for inspection.
[[nodiscard]] boost::asio::awaitable<void> preserveFailedContainer(core::Context ctx,
                                                                   Executor& executor,
                                                                   std::string container_id,
                                                                   std::string job_id);

// Runs one job to its end; every outcome is reported through `reporter`. `stop_ctx` is the
// job's context from the supervisor: cancelling it means the job is being stopped.
[[nodiscard]] boost::asio::awaitable<void> runJob(core::Context stop_ctx,
                                                  std::shared_ptr<Executor> executor, JobSpec spec,
                                                  StatusReporter reporter, RunOptions options);

// Stops a job on request: cancels its context, stops (15 s grace) and removes its container
// and job network, unregisters it and reports "stopped". A job this process does not track
// has its container of the expected name and every container labelled with it removed (label
// checked), then its network. Errors, with nothing reported and a registered job left
// registered (the next stop tries again): "stop container %s: %w" when the engine refused the
// stop, "remove container %s: %w", "list job containers: %w".
[[nodiscard]] boost::asio::awaitable<core::Result<void>> stopJob(core::Context ctx,
                                                                 Executor& executor,
                                                                 std::string job_id,
                                                                 StatusReporter reporter);

// Removes (forced, with anonymous volumes) every container whose orvane.job_id label is the
// job; the number removed.
[[nodiscard]] boost::asio::awaitable<core::Result<int>> removeLabelledJobContainers(
    core::Context ctx, Executor& executor, std::string job_id);

}  // namespace agent::docker
