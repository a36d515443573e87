#pragma once

// The checkpoint subsystem as start-up builds it: the object store from the configuration
// (its bucket check bounded by a time-out of its own), the Checkpointer, the capability probe
// the heartbeat declares, and the job actions' settings.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "checkpoint/checkpointer.hpp"
#include "checkpoint/job_actions.hpp"
#include "config/config.hpp"
#include "core/error.hpp"

namespace boost::asio {
class thread_pool;
}

namespace agent::core {
class TaskGroup;
}

namespace agent::docker {
class Executor;
}

namespace agent::checkpoint {

// Creates the store ("checkpoint storage: %w" when it cannot be used) and the Checkpointer
// over the executor's engine client, then probes whether this host can checkpoint (cached for
// the heartbeat). `tasks` owns direct-transfer servers; both pointers outlive the result.
[[nodiscard]] boost::asio::awaitable<core::Result<std::shared_ptr<Checkpointer>>>
createCheckpointer(const config::Config& cfg, std::string data_dir,
                   std::shared_ptr<docker::Executor> executor, boost::asio::thread_pool* blocking,
                   core::TaskGroup* tasks);

// The export actions' settings from the configuration and the environment (read once here).
ActionDeps actionDeps(std::shared_ptr<const Checkpointer> checkpointer,
                      std::shared_ptr<docker::Executor> executor, jobs::JobTable* table,
                      const config::Config& cfg);

}  // namespace agent::checkpoint
