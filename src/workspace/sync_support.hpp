#pragma once

// The executor's workspace sync interface, implemented with the per-job sync server: the run
// lifecycle and reconciliation start a server for every job whose /workspace is a managed
// volume, report its port and token in the connection info and keep its stop function with
// the job.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "core/task_group.hpp"
#include "docker/run_lifecycle.hpp"
#include "workspace/sync_server.hpp"

namespace agent::workspace {

struct SyncSettings {
  // The servers' private folder: "<data dir>/workspace-sync".
  std::filesystem::path work_dir;
  // Host named in the servers' URLs; "127.0.0.1" when empty.
  std::string public_host;
  // Time to live of each server; <= 0 means 24 hours.
  std::chrono::nanoseconds ttl{0};
  // The process-wide relay port registry when empty.
  PortRegistrar register_port;
  // The process-wide chunk table when null.
  ChunkTable* chunks = nullptr;
};

// Folder name of the sync servers under the data directory.
inline constexpr std::string_view kSyncWorkDirName = "workspace-sync";

class WorkspaceSync final : public docker::SyncSupport {
 public:
  // Prepares the work folder (mode 0700) and removes chunk files an earlier process left
  // there. Errors: "sync work dir <dir>: <cause>".
  [[nodiscard]] static core::Result<std::shared_ptr<WorkspaceSync>> create(
      boost::asio::any_io_executor io, std::shared_ptr<docker::engine::Client> client,
      SyncSettings settings);

  WorkspaceSync(boost::asio::any_io_executor io, std::shared_ptr<docker::engine::Client> client,
                SyncSettings settings);

  [[nodiscard]] boost::asio::awaitable<
      core::Result<std::pair<docker::WorkspaceSyncInfo, std::function<void()>>>>
  start(core::Context job_ctx, std::string container_id, std::string job_id) override;

  // The owner of every server's tasks (tests wait for it to be idle).
  core::TaskGroup& tasks() { return tasks_; }

 private:
  std::shared_ptr<docker::engine::Client> client_;
  SyncSettings settings_;
  core::TaskGroup tasks_;
};

}  // namespace agent::workspace
