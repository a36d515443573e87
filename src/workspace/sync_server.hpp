#pragma once

// The per-job workspace sync server: a small HTTP server on loopback through which the
// platform (over the relay) lists, downloads and uploads the files of a job's /workspace,
// large files in chunks. Every request carries the job's random token in the query key
// "token"; the token is a bearer credential and is never logged.
//
// Routes under "/workspace/<job ID as a path segment>":
//   GET  /health                       200 {"ok":true}
//   GET  /list                         200 {"files":[{"path","mtime","size"}...]}\n
//   GET  /file?path=P                  200 the file's bytes
//   PUT  /file?path=P        body      204 (whole file, at most 256 MiB)
//   PUT  /chunk?path=P&offset=O&total=T  body   204 (one chunk, at most 8 MiB)
//   GET  /chunk?path=P&total=T         200 {"complete","received","total"}\n
// Errors are plain text followed by a newline. Whole files and chunks pass through private
// files under the work folder and reach the engine as streams: the server's memory does not
// grow with file size.
//
// The server stops at the first of: its time to live, the end of the context given to
// start(), the stop function. Stopping releases its relay port registration, closes the
// listener and its connections, cancels requests in flight and deletes the job's pending
// chunk uploads.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "netpolicy/relay_ports.hpp"
#include "workspace/container_files.hpp"
#include "workspace/http_exchange.hpp"

namespace agent::core {
class TaskGroup;
}

namespace agent::workspace {

class ChunkTable;

inline constexpr std::chrono::hours kDefaultSyncTtl{24};
inline constexpr std::uint64_t kMaxChunkBytes = 8388608;

struct SyncInfo {
  // http://HOST:PORT/workspace/JOB?token=TOKEN (HOST: the public host, or 127.0.0.1).
  std::string url;
  std::string token;
  int port = 0;
};

using PortRegistrar = std::function<core::Result<netpolicy::RelayPortRelease>(std::int64_t port)>;

struct SyncOptions {
  // Host named in the URL; "127.0.0.1" when empty.
  std::string public_host;
  // The access token; a fresh random one (32 hex characters) when empty.
  std::string token;
  // Time to live; <= 0 means kDefaultSyncTtl.
  std::chrono::nanoseconds ttl{0};
  // The server's private folder (mode 0700, prepared by the caller) for chunk and spool files.
  // Required.
  std::filesystem::path work_dir;
  // Owner of the server's tasks (accept loop, connections, TTL watcher). Required; must
  // outlive the server.
  core::TaskGroup* tasks = nullptr;
  // The process-wide relay port registry when empty.
  PortRegistrar register_port;
  // The process-wide chunk table when null.
  ChunkTable* chunks = nullptr;
  // The container's files through the engine when null (tests give their own).
  std::shared_ptr<ContainerFiles> files;
  // Base logger; the server adds component="workspace-sync" and job_id.
  core::log::Logger logger;
  ConnectionOptions connection;
  // Open connections at most; one accepted past it is closed at once.
  std::size_t max_connections = 64;
};

struct SyncServer {
  SyncInfo info;
  // Stops the server (see above). Callable from any thread, any number of times; it never
  // blocks.
  std::function<void()> stop;
};

// The base path of a job's routes: "/workspace/" + the job ID escaped as a path segment.
std::string syncBasePath(std::string_view job_id);

// Starts a job's server on 127.0.0.1 with an ephemeral port registered for the relay. Errors:
// kInvalidArgument "docker client is required" (no client and no files), "container ID is
// required", "job ID is required", "work dir is required"; "generate token: %w"; kIo
// "listen: %s"; the port registration's error.
[[nodiscard]] boost::asio::awaitable<core::Result<SyncServer>> start(
    core::Context ctx, std::shared_ptr<docker::engine::Client> client, std::string container_id,
    std::string job_id, SyncOptions options);

}  // namespace agent::workspace
