#pragma once

// Waiting for the real end of a job's container. The engine's answer to a wait is not always
// the container's end: when the engine connection drops (the engine crashed or is being
// restarted) the wait fails, and an engine that shuts down stops every container first and
// answers the waits in progress with their exit codes while it no longer takes new
// connections. Neither is the end of the job: the engine starts such containers again under
// their restart policy when it comes back. waitContainerEnd tells the two apart and waits
// through an outage, so an engine restart never removes a tenant's container or reports it
// ended while it runs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/error.hpp"

namespace agent::docker {

class Executor;
namespace engine {
class Client;
}

// The end of a container's wait: its exit code, or -1 and the error that ended the wait.
struct WaitOutcome {
  std::int64_t exit_code = -1;
  std::optional<core::Error> error;
};

// How a watcher waits for an engine that stopped answering: pings with a bounded per-try
// time-out, paced by a back-off from `first`, doubling, up to `max`. The same back-off paces a
// wait that failed while the container still runs.
struct EngineRetry {
  std::chrono::milliseconds first{std::chrono::seconds(1)};
  std::chrono::milliseconds max{std::chrono::seconds(30)};
  std::chrono::milliseconds ping_timeout{std::chrono::seconds(5)};
  // How long after the engine told an end the fresh ping that confirms it is sent: an engine
  // shutting down stops its containers first and still takes new connections for a few hundred
  // milliseconds after that.
  std::chrono::milliseconds end_confirm{std::chrono::seconds(1)};
};

// The delays of EngineRetry: first, then doubled each time, never above max. Not thread-safe;
// one per wait.
class EngineRetryBackoff {
 public:
  explicit EngineRetryBackoff(EngineRetry retry) : retry_(retry) {}
  std::chrono::milliseconds next();
  void reset() { current_ = std::chrono::milliseconds(0); }

 private:
  EngineRetry retry_;
  std::chrono::milliseconds current_{0};
};

// Pings the engine on a new connection (idle pooled connections are dropped first): an engine
// that is shutting down soon stops accepting connections but still serves the ones it has, and
// answers the waits on them with the exit codes its own shutdown caused. An end the engine
// tells is only believed when this succeeds a moment after it (EngineRetry::end_confirm).
[[nodiscard]] boost::asio::awaitable<core::Result<void>> engineTakesConnections(
    const core::Context& ctx, engine::Client& client, std::chrono::milliseconds timeout);

// Called once the engine answers again after an outage and the container runs (or is paused):
// the engine may have started it again, with other published ports.
using EngineReturned = std::function<boost::asio::awaitable<void>()>;

// Waits until the container has really ended, and how: its exit code, or -1 and an error (the
// container was removed behind the agent's back while the engine was away). Each wait's answer
// is checked:
// - an exit code is believed only when the engine still takes new connections `end_confirm`
//   later (a ping on a fresh connection): an engine that is shutting down answers the waits
//   with the exit codes of its own stops before it goes;
// - when the engine does not answer, Warn "docker engine not answering; waiting for it before
//   judging the container" (once per outage), then pings paced by `retry` until it answers,
//   Info "docker engine answers again"; the container's state then decides: running or paused
//   -> on_return, then the wait starts again; ended -> its exit code;
// - a wait that failed while the engine answers and the container runs is tried again, paced.
// When ctx ends first, returns -1 and the context's error; with a deadline (not a
// cancellation) the container is stopped first when the wait was in progress (waitContainer).
[[nodiscard]] boost::asio::awaitable<WaitOutcome> waitContainerEnd(
    core::Context ctx, Executor& executor, std::string job_id, std::string container_id,
    EngineRetry retry, EngineReturned on_return);

}  // namespace agent::docker
