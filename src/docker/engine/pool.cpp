/*
 * Keeps idle connections in one list per execution context, each entry tagged with its client's
 * id. A service owned by the context creates the list on first use and empties it at shutdown,
 * while callers share the state and take, put or drop entries under its mutex. Health checks and
 * closing happen after the mutex is released.
 */
#include "docker/engine/pool.hpp"

#include <algorithm>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

namespace asio = boost::asio;

namespace agent::docker::engine {

namespace {

class PoolService final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit PoolService(asio::execution_context& owner)
      : asio::execution_context::service(owner), state_(std::make_shared<PoolState>()) {}

  std::shared_ptr<PoolState> state() const { return state_; }

 private:
  void shutdown() override {
    std::vector<PoolState::Entry> victims;
    {
      std::lock_guard lock(state_->mu);
      // Callers may still hold the state after shutdown; the flag makes a later poolPut close its
      // connection instead of storing it.
      state_->alive = false;
      victims.swap(state_->entries);
    }
    // victims (and their sockets) are destroyed here, while the io_context still exists.
  }

  std::shared_ptr<PoolState> state_;
};

asio::execution_context::id PoolService::id;

}  // namespace

std::shared_ptr<PoolState> poolFor(const asio::any_io_executor& ex) {
  asio::execution_context& ctx =
      asio::query(ex, asio::execution::context_as<asio::execution_context&>);
  // use_service finds the service by its static id and creates it on the first call, so later
  // calls for the same context get the same state.
  return asio::use_service<PoolService>(ctx).state();
}

// Searches from the back, so the connection put last is tried first. Each unhealthy candidate has
// already left the list, so the loop ends with a healthy one or nullptr.
std::shared_ptr<Connection> poolTake(PoolState& pool, std::uint64_t client_id) {
  for (;;) {
    std::shared_ptr<Connection> candidate;
    {
      std::lock_guard lock(pool.mu);
      auto it = std::find_if(pool.entries.rbegin(), pool.entries.rend(),
                             [&](const PoolState::Entry& e) { return e.client_id == client_id; });
      if (it == pool.entries.rend()) return nullptr;
      candidate = std::move(it->conn);
      // Turns the reverse iterator into a forward one for the same element: with entries A, B, C
      // and it at C, it.base() is the end and next(it).base() is C.
      pool.entries.erase(std::next(it).base());
    }
    if (candidate->idleHealthy()) return candidate;
    candidate->close();
  }
}

void poolPut(PoolState& pool, std::uint64_t client_id, std::shared_ptr<Connection> conn,
             std::size_t max_per_client) {
  {
    std::lock_guard lock(pool.mu);
    auto count = static_cast<std::size_t>(
        std::count_if(pool.entries.begin(), pool.entries.end(),
                      [&](const PoolState::Entry& e) { return e.client_id == client_id; }));
    // Counted and stored under one lock, so two concurrent puts cannot both take the last place.
    if (pool.alive && count < max_per_client) {
      pool.entries.push_back(PoolState::Entry{client_id, std::move(conn)});
      return;
    }
  }
  if (conn) conn->close();
}

void poolDrop(PoolState& pool, std::uint64_t client_id) {
  // Declared outside the locked block so that the connections are released after the mutex.
  std::vector<PoolState::Entry> victims;
  {
    std::lock_guard lock(pool.mu);
    auto keep =
        std::stable_partition(pool.entries.begin(), pool.entries.end(),
                              [&](const PoolState::Entry& e) { return e.client_id != client_id; });
    victims.assign(std::make_move_iterator(keep), std::make_move_iterator(pool.entries.end()));
    pool.entries.erase(keep, pool.entries.end());
  }
}

}  // namespace agent::docker::engine
