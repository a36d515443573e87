#pragma once

// The request handlers of one job's sync server. Everything they read is fixed when the server
// starts; the only shared state they change is the process-wide chunk table.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/log.hpp"
#include "workspace/container_files.hpp"
#include "workspace/http_exchange.hpp"

namespace agent::workspace {

class ChunkTable;

struct RouteState {
  std::string job_id;
  std::string token;
  std::string prefix;  // "/workspace/<job ID>", compared with the decoded request path
  std::string work_dir;
  ChunkTable* chunks = nullptr;
  std::uint64_t owner = 0;  // this server's mark on the chunk uploads it creates
  std::shared_ptr<ContainerFiles> files;
  core::log::Logger logger;
  // Ends when the server stops; engine calls of requests run under it.
  core::Context ctx;
};

// Answers one request (404 for paths outside the four routes).
[[nodiscard]] boost::asio::awaitable<void> handleSyncRequest(std::shared_ptr<const RouteState> s,
                                                             HttpExchange& ex);

}  // namespace agent::workspace
