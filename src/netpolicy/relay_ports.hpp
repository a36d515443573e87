#pragma once

// The relay port registry: which loopback ports the platform relay may reach.
//
// A relay target port is allowed when it is one of the fixed tenant service ports
// (kAllowedExposePorts) or when one of the agent's own services has registered it for the
// time it listens (terminal exec relays, workspace sync servers, direct checkpoint servers,
// and the host ports published for a job's container). Every other loopback service of the
// host (databases, the health endpoint, whatever the owner runs) stays out of reach.

#include <cstdint>
#include <functional>
#include <memory>

#include "core/error.hpp"

namespace agent::netpolicy {

// Undoes one registration. The first call removes the registration (the port stays allowed
// while other registrations of it remain); every later call, and calls on copies of the same
// function, do nothing. Safe to call from any thread, also after the registry is gone.
using RelayPortRelease = std::function<void()>;

// A set of dynamically registered ports with a reference count per port, guarded by one
// reader-writer lock: lookups take the shared lock, register and release the exclusive lock.
// The lock is never held while calling out, so every method may be called from any thread or
// coroutine, including while other locks are held. Copying is not possible; release functions
// keep the registry's state alive on their own.
class RelayPortRegistry {
 public:
  RelayPortRegistry();
  RelayPortRegistry(const RelayPortRegistry&) = delete;
  RelayPortRegistry& operator=(const RelayPortRegistry&) = delete;
  ~RelayPortRegistry();

  // Adds one registration of `port` and returns the function that removes it. Two
  // registrations of the same port keep it allowed until both are released.
  // Errors: kInvalidArgument "invalid relay port %d" when the port is outside 1-65535;
  // kTooLarge when the port already holds 2^32-1 registrations.
  [[nodiscard]] core::Result<RelayPortRelease> registerPort(std::int64_t port);

  // True when the port holds at least one registration, or is a fixed tenant service port.
  // Always false outside 1-65535.
  [[nodiscard]] bool isAllowed(std::int64_t port) const;

  // The number of live registrations of `port` (0 when none or out of range); fixed ports
  // count only their registrations. For diagnostics and tests.
  [[nodiscard]] std::uint32_t registrations(std::int64_t port) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The process-wide registry used by every relay path and registrant. Created on first use
// and never destroyed, so release functions may run during shutdown.
[[nodiscard]] RelayPortRegistry& relayPortRegistry();

// registerPort on the process-wide registry.
[[nodiscard]] core::Result<RelayPortRelease> registerRelayLocalPort(std::int64_t port);

// isAllowed on the process-wide registry.
[[nodiscard]] bool isAllowedRelayLocalPort(std::int64_t port);

}  // namespace agent::netpolicy
