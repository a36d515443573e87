#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "config/config.hpp"
#include "core/context.hpp"
#include "core/error.hpp"

namespace agent::app {

// What start-up prepares before any thread exists: the configuration, the data directory and
// the process environment the agent sets for itself.
struct Prepared {
  config::Config cfg;
  std::string data_dir;
};

// Start-up steps that must run single-threaded: load the configuration, resolve the data
// directory, create "model-cache" and "workspaces", set ORVANE_WORKSPACE_ROOT, and warn about
// insecure development switches. Errors carry the start-up texts ("load config: ...").
[[nodiscard]] core::Result<Prepared> prepareAgent(const std::string& config_path);

// Runs the agent until signal_ctx ends (signal) or the control endpoint asks for shutdown,
// then shuts down in order (pause jobs, offline heartbeat). A start-up error is returned.
// Runs on the io_context; blocking work goes to `blocking`.
boost::asio::awaitable<core::Result<void>> runAgent(core::Context signal_ctx,
                                                    const Prepared* prepared,
                                                    boost::asio::thread_pool* blocking);

}  // namespace agent::app
