#pragma once

// The agent's last words: every running job is paused (the containers outlive the agent
// process) and reported "paused" with the reason "agent_shutdown"; job statuses still waiting
// to be sent again get one last try; then the offline heartbeat goes out.

#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "client/client.hpp"
#include "config/config.hpp"
#include "core/context.hpp"
#include "governance/engine.hpp"
#include "jobs/job_reporter.hpp"
#include "platform/host_types.hpp"
#include "telemetry/gpu_info.hpp"
#include "telemetry/tenant_control.hpp"

namespace agent::app {

struct ShutdownDeps {
  const config::Config* cfg = nullptr;
  const platform::Info* info = nullptr;
  client::Client* client = nullptr;
  const jobs::JobReporter* reporter = nullptr;
  governance::Engine* engine = nullptr;
  telemetry::TenantControl* tenants = nullptr;
  boost::asio::thread_pool* blocking = nullptr;
  // Blocking (nvidia-smi): runs on `blocking`.
  std::function<telemetry::GPUInfo(const core::Context&)> detect_gpus;
  // Bound of the pauses, of the reports and of the offline heartbeat, each.
  std::chrono::seconds step_timeout{5};
};

// Pauses every running job that is not paused yet (a job whose pause fails is logged and left
// out), reports each paused job "paused" with {"reason": "agent_shutdown"}, then sends the
// offline heartbeat. Runs on fresh background contexts: the agent context has ended.
[[nodiscard]] boost::asio::awaitable<void> shutdownSequence(ShutdownDeps deps);

}  // namespace agent::app
