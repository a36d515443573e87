#pragma once

// Whether this host can checkpoint containers, as the heartbeat declares it: the engine runs
// with experimental features (the checkpoint API) and `criu check` succeeds. Probed once per
// process at start-up; false until then.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "checkpoint/tools.hpp"
#include "core/context.hpp"
#include "docker/engine/engine.hpp"

namespace boost::asio {
class thread_pool;
}

namespace agent::checkpoint {

// Probes the engine and criu (on the blocking pool), caches the answer for the process and
// returns it. A failing probe answers false.
[[nodiscard]] boost::asio::awaitable<bool> probeCheckpointCapable(
    core::Context ctx, std::shared_ptr<docker::engine::Client> client, ToolSettings tools,
    boost::asio::thread_pool& blocking);

// The cached answer of the last probe (false before any).
bool checkpointCapable();

}  // namespace agent::checkpoint
