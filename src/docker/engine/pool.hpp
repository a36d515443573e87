#pragma once

// Idle keep-alive connections, kept per io_context. The pool lives in an Asio service of that
// io_context, so its sockets are destroyed while the io_context still exists (when it shuts
// down), never after.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "docker/engine/transport.hpp"

namespace agent::docker::engine {

struct PoolState {
  struct Entry {
    std::uint64_t client_id = 0;
    std::shared_ptr<Connection> conn;
  };
  std::mutex mu;
  bool alive = true;
  std::vector<Entry> entries;
};

// The pool of the io_context behind `ex`.
std::shared_ptr<PoolState> poolFor(const boost::asio::any_io_executor& ex);

// Takes a healthy idle connection of this client, or nullptr.
std::shared_ptr<Connection> poolTake(PoolState& pool, std::uint64_t client_id);
// Keeps conn for reuse when the pool has room for this client (else drops it).
void poolPut(PoolState& pool, std::uint64_t client_id, std::shared_ptr<Connection> conn,
             std::size_t max_per_client);
// Drops every idle connection of this client.
void poolDrop(PoolState& pool, std::uint64_t client_id);

}  // namespace agent::docker::engine
