#pragma once

// Checkpoint export and restore of tenant containers.
//
// Export: the container's main process ID is read, a GPU job's GPU state is suspended, the
// container is paused, its processes are dumped into the job's export folder (Docker CLI,
// criu as fall-back), the container is unpaused at once whatever the dump did, the GPU state
// is resumed, and the folder is packed into a bundle that is published through the object
// store or offered for direct transfer. A snapshot dump leaves the processes running; a
// migration dump ends them, so the moved state is the last one.
//
// Restore: a bundle named by a checkpoint URI is fetched (store, direct transfer, http(s)) and
// unpacked safely into the job's restore folder (or the job's own export folder is used, for
// "orvane://"), its checkpoint name found, and the created container is started from it.
//
// Folders are private (0700) under the data directory: <data>/checkpoints/<job>/ for exports,
// <data>/checkpoints/<job>/restore/ for restores. Job IDs must be safe path components.
//
// Threading: every method may be called from any coroutine; outside programs and archive work
// run on the blocking-work pool. The object is immutable after construction.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "checkpoint/storage.hpp"
#include "checkpoint/tools.hpp"
#include "checkpoint/transfer.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "docker/engine/engine.hpp"
#include "docker/run_lifecycle.hpp"

namespace boost::asio {
class thread_pool;
}

namespace agent::docker {
class Executor;
}

namespace agent::checkpoint {

struct CheckpointSettings {
  // The agent's data directory; checkpoint folders live in <data_dir>/checkpoints.
  std::filesystem::path data_dir;
  // Host named in direct-transfer URLs ("127.0.0.1" when empty).
  std::string public_host;
  ToolSettings tools;
  // Blocking-work pool (programs, packing, unpacking, hashing). Required.
  boost::asio::thread_pool* blocking = nullptr;
  // Owner of direct-transfer servers' tasks. Required for direct exports.
  core::TaskGroup* tasks = nullptr;
  // Relay port registration of direct-transfer servers; process-wide registry when empty.
  PortRegistrar register_port;
  // Time to live of a direct-transfer offer; <= 0: 30 minutes.
  std::chrono::nanoseconds serve_ttl{0};
  DownloadOptions download;
  core::log::Logger logger = core::log::defaultLogger().with("component", "checkpoint");
};

struct ExportRequest {
  std::string job_id;
  std::string container_id;
  bool use_gpu = false;
  // Direct transfer even when the object store is enabled.
  bool prefer_direct = false;
  // The dump leaves the processes running (snapshots).
  bool leave_running = false;
};

struct ExportResult {
  std::string uri;             // s3://… or direct://…
  bool direct = false;         // offered for direct transfer
  std::string sha256_hex;      // digest of the bundle
  std::uint64_t bytes = 0;     // size of the bundle
  std::string checkpoint;      // the checkpoint's name
  std::function<void()> stop;  // ends a direct offer; empty for the store
};

struct PreparedRestore {
  std::string dir;   // folder holding the checkpoint
  std::string name;  // checkpoint name inside it
};

class Checkpointer {
 public:
  // `storage` may be null or disabled (direct transfer only); `client` is the engine client.
  Checkpointer(CheckpointSettings settings, std::shared_ptr<docker::engine::Client> client,
               std::shared_ptr<const Storage> storage);

  const CheckpointSettings& settings() const { return settings_; }
  const std::shared_ptr<const Storage>& storage() const { return storage_; }
  bool storageEnabled() const { return checkpoint::storageEnabled(storage_); }

  // <data>/checkpoints/<job> and its "restore" folder. kInvalidArgument "invalid job ID %q"
  // for an ID that is not one safe path component.
  [[nodiscard]] core::Result<std::filesystem::path> exportDir(const std::string& job_id) const;
  [[nodiscard]] core::Result<std::filesystem::path> restoreDir(const std::string& job_id) const;

  // Export of a container (see the file comment). Errors: "reset checkpoint dir: %w",
  // "mkdir checkpoint dir: %w", "inspect container: %w", "container has no running PID",
  // "pause container: %w", createCheckpoint's, "bundle checkpoint: %w",
  // "upload checkpoint: %w", "serve checkpoint: %w". The container is never left paused by
  // this function, except when pausing it failed.
  [[nodiscard]] boost::asio::awaitable<core::Result<ExportResult>> exportContainer(
      core::Context ctx, ExportRequest request) const;

  // Export of a registered job: "job %s not running" (kNotFound) when the executor does not
  // run it. A direct offer's stop function becomes the job's transfer clean-up in the executor
  // (which stops the previous offer of the same job).
  [[nodiscard]] boost::asio::awaitable<core::Result<ExportResult>> exportJob(
      core::Context ctx, docker::Executor& executor, std::string job_id, bool prefer_direct,
      bool leave_running) const;

  // Fetches and unpacks the checkpoint a URI names for the restoring job. When
  // `expected_sha256` is given, a fetched bundle whose digest differs is refused
  // ("checkpoint bundle digest mismatch"). On failure the restore folder is removed (not for
  // "orvane://"). Errors: "reset restore dir: %w", "mkdir restore dir: %w",
  // "s3 checkpoint requires configured storage", "download checkpoint: %w",
  // "download direct checkpoint: %w", "extract checkpoint: %w",
  // "local checkpoint not found: %w", "unsupported checkpoint URI: %q".
  [[nodiscard]] boost::asio::awaitable<core::Result<PreparedRestore>> prepareRestore(
      core::Context ctx, std::string uri, std::string job_id,
      std::optional<std::string> expected_sha256 = std::nullopt) const;

  // Starts the created container from the checkpoint: `docker start --checkpoint NAME
  // --checkpoint-dir DIR CONTAINER`. An engine that refuses a custom checkpoint folder gets
  // the checkpoint moved into its own folder for the container
  // (<DockerRootDir>/containers/<id>/checkpoints/NAME) and `docker start --checkpoint NAME
  // CONTAINER`. Errors: "docker CLI required for checkpoint restore: %w",
  // "docker start --checkpoint: %w: %s", "install checkpoint in the engine folder: %w".
  [[nodiscard]] boost::asio::awaitable<core::Result<void>> restoreContainer(
      core::Context ctx, std::string container_id, PreparedRestore checkpoint) const;

  // Resumes the GPU state of a restored GPU job's main process (cuda-checkpoint).
  [[nodiscard]] boost::asio::awaitable<core::Result<void>> restoreGpuState(
      core::Context ctx, std::string container_id) const;

  // The host PID of the container's main process: "inspect container: %w",
  // "container has no running PID".
  [[nodiscard]] boost::asio::awaitable<core::Result<int>> containerPid(
      core::Context ctx, const std::string& container_id) const;

 private:
  [[nodiscard]] boost::asio::awaitable<core::Result<ExportResult>> publish(
      core::Context ctx, const ExportRequest& request, const std::filesystem::path& dir,
      const std::string& name) const;
  [[nodiscard]] boost::asio::awaitable<core::Result<void>> fetch(
      core::Context ctx, const std::string& uri, const std::string& job_id,
      const std::filesystem::path& dir, const std::optional<std::string>& expected_sha256) const;
  [[nodiscard]] boost::asio::awaitable<core::Result<void>> installInEngineFolder(
      core::Context ctx, const std::string& container_id, const PreparedRestore& checkpoint) const;

  CheckpointSettings settings_;
  std::shared_ptr<docker::engine::Client> client_;
  std::shared_ptr<const Storage> storage_;
};

// The executor's restore interface over a Checkpointer.
std::shared_ptr<docker::RestoreSupport> makeRestoreSupport(
    std::shared_ptr<const Checkpointer> checkpointer);

}  // namespace agent::checkpoint
