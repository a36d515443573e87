/*
 * Prepares one private folder and starts sync servers that share it. create() readies the folder
 * and clears leftover chunk files before the object exists. Each start() then turns the stored
 * settings into options for one server and hands back its port, token and stop function.
 */
#include "workspace/sync_support.hpp"

#include "core/log.hpp"
#include "workspace/work_dir.hpp"

namespace agent::workspace {

core::Result<std::shared_ptr<WorkspaceSync>> WorkspaceSync::create(
    boost::asio::any_io_executor io, std::shared_ptr<docker::engine::Client> client,
    SyncSettings settings) {
  if (auto r = ensurePrivateDir(settings.work_dir); !r) return core::fail(r.error());
  // Must come before any server of this object starts, since a later purge could delete the chunk
  // files of running uploads.
  const std::size_t removed = purgeChunkFiles(settings.work_dir);
  if (removed > 0) {
    core::log::info("removed stale workspace chunk files",
                    {{"count", removed}, {core::log::keys::kPath, settings.work_dir.string()}});
  }
  return std::make_shared<WorkspaceSync>(std::move(io), std::move(client), std::move(settings));
}

WorkspaceSync::WorkspaceSync(boost::asio::any_io_executor io,
                             std::shared_ptr<docker::engine::Client> client, SyncSettings settings)
    : client_(std::move(client)), settings_(std::move(settings)), tasks_(io, "workspace-sync") {}

boost::asio::awaitable<core::Result<std::pair<docker::WorkspaceSyncInfo, std::function<void()>>>>
WorkspaceSync::start(core::Context job_ctx, std::string container_id, std::string job_id) {
  SyncOptions options;
  options.public_host = settings_.public_host;
  options.ttl = settings_.ttl;
  options.work_dir = settings_.work_dir;
  // The servers' tasks live in this member, so the object has to outlive the servers it starts.
  options.tasks = &tasks_;
  options.register_port = settings_.register_port;
  options.chunks = settings_.chunks;
  auto started = co_await workspace::start(std::move(job_ctx), client_, std::move(container_id),
                                           std::move(job_id), std::move(options));
  if (!started) co_return core::fail(started.error());
  // Only port and token are passed on; the URL that the server built is not.
  docker::WorkspaceSyncInfo info;
  info.port = started->info.port;
  info.token = started->info.token;
  co_return std::make_pair(std::move(info), std::move(started->stop));
}

}  // namespace agent::workspace
