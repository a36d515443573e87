/*
 * Counts registrations per port and answers whether a relay may connect to a port. registerPort
 * raises a count and hands back a function that lowers it once; isAllowed looks at the counts
 * first and then at the fixed table. The counts and their lock live in a State that the registry
 * and its release functions share, so a release that outlives the registry still has a valid map
 * to work on.
 */
#include "netpolicy/relay_ports.hpp"

#include <atomic>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "netpolicy/ports.hpp"

namespace agent::netpolicy {

struct RelayPortRegistry::State {
  mutable std::shared_mutex mu;
  std::unordered_map<int, std::uint32_t> counts;  // only ports with a count >= 1

  void release(int port) {
    std::unique_lock lock(mu);
    const auto it = counts.find(port);
    if (it == counts.end()) return;
    // The last release erases the entry, so a port in the map is a port in use and closed ports do
    // not pile up.
    if (it->second <= 1) {
      counts.erase(it);
    } else {
      --it->second;
    }
  }
};

namespace {

bool inPortRange(std::int64_t port) { return port >= 1 && port <= 65535; }

}  // namespace

RelayPortRegistry::RelayPortRegistry() : state_(std::make_shared<State>()) {}

RelayPortRegistry::~RelayPortRegistry() = default;

core::Result<RelayPortRelease> RelayPortRegistry::registerPort(std::int64_t port) {
  if (!inPortRange(port)) {
    return core::failf(core::Errc::kInvalidArgument, "invalid relay port {}", port);
  }
  const int key = static_cast<int>(port);
  {
    std::unique_lock lock(state_->mu);
    // A new port starts at zero here and is raised before the lock is dropped, so readers never
    // see a zero count. The limit branch leaves no zero entry behind, as it needs a full count.
    std::uint32_t& count = state_->counts[key];
    if (count == std::numeric_limits<std::uint32_t>::max()) {
      return core::failf(core::Errc::kTooLarge, "register relay port {}: too many registrations",
                         port);
    }
    ++count;
  }
  // The flag is shared by all copies of the function: only the first call releases.
  auto released = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<State> state = state_;
  return RelayPortRelease([state = std::move(state), released = std::move(released), key] {
    // exchange sets the flag and reads its old value in one step, so two threads calling copies at
    // once cannot both go on. A second decrement could take away another holder's registration.
    if (released->exchange(true)) return;
    state->release(key);
  });
}

bool RelayPortRegistry::isAllowed(std::int64_t port) const {
  if (!inPortRange(port)) return false;
  {
    std::shared_lock lock(state_->mu);
    const auto it = state_->counts.find(static_cast<int>(port));
    if (it != state_->counts.end() && it->second > 0) return true;
  }
  return isAllowedExposePort(port);
}

std::uint32_t RelayPortRegistry::registrations(std::int64_t port) const {
  if (!inPortRange(port)) return 0;
  std::shared_lock lock(state_->mu);
  const auto it = state_->counts.find(static_cast<int>(port));
  return it == state_->counts.end() ? 0 : it->second;
}

RelayPortRegistry& relayPortRegistry() {
  // Deliberately never destroyed: release functions may run from threads that outlive
  // static destruction.
  static auto* const registry = new RelayPortRegistry();
  return *registry;
}

core::Result<RelayPortRelease> registerRelayLocalPort(std::int64_t port) {
  return relayPortRegistry().registerPort(port);
}

bool isAllowedRelayLocalPort(std::int64_t port) { return relayPortRegistry().isAllowed(port); }

}  // namespace agent::netpolicy
