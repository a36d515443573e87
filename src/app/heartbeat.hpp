#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "client/client.hpp"
#include "config/config.hpp"
#include "core/context.hpp"
#include "core/ticker.hpp"
#include "governance/engine.hpp"
#include "health/health.hpp"
#include "jobs/job_reporter.hpp"
#include "platform/host_types.hpp"
#include "telemetry/gpu_info.hpp"
#include "telemetry/inference_probe.hpp"
#include "telemetry/tenant_control.hpp"

namespace agent::app {

// The host's measurements taken for one cycle; injectable so tests control them.
struct HostProbes {
  // Blocking: runs nvidia-smi. Called on the blocking pool.
  std::function<telemetry::GPUInfo(const core::Context&)> detect_gpus;
  std::function<platform::LiveMetrics(const platform::Info&)> collect_live;
};
HostProbes realHostProbes();

// One measurement of the host and the governance decision on it.
struct HostEvaluation {
  telemetry::GPUInfo gpus;
  std::vector<std::string> running;  // the registered job IDs
  governance::Decision decision;
};

// Detects the GPUs, takes the live sample and the tenants' use, and lets the engine decide.
// nvidia-smi and the engine's activity and process probes block, so they run on `blocking`.
[[nodiscard]] boost::asio::awaitable<HostEvaluation> measureAndEvaluate(
    core::Context ctx, HostProbes probes, const platform::Info* info,
    telemetry::TenantControl* tenants, governance::Engine* engine,
    boost::asio::thread_pool* blocking);

// Everything one heartbeat cycle reads or acts on. All pointers outlive the loop.
struct HeartbeatDeps {
  const config::Config* cfg = nullptr;
  const platform::Info* info = nullptr;
  client::Client* client = nullptr;
  // Every job status report goes through the job reporter.
  const jobs::JobReporter* reporter = nullptr;
  governance::Engine* engine = nullptr;
  telemetry::TenantControl* tenants = nullptr;
  const telemetry::InferenceProbe* inference = nullptr;
  health::Stats* stats = nullptr;
  boost::asio::thread_pool* blocking = nullptr;
  HostProbes probes;
  // In-flight relay requests (absent for the start-up heartbeat and until a relay exists).
  std::function<std::int64_t()> inflight_requests;
};

// State owned by one heartbeat task: its back-off and the reconcile alert it sends until the
// first successful heartbeat.
struct HeartbeatState {
  std::chrono::nanoseconds backoff{0};
  std::string reconcile_alert;
};

// The host's region: ORVANE_HOST_REGION trimmed, or "cn-default".
std::string hostRegion();

// Next back-off after a failed heartbeat: the interval first, then doubling, at most 45 s.
std::chrono::nanoseconds nextHeartbeatBackoff(std::chrono::nanoseconds current,
                                              std::chrono::nanoseconds interval);

// Ports probed for inference metrics: 8000, 11434, 8080, then the published host ports, each
// once, in that order.
std::vector<std::string> probePorts(const std::vector<std::string>& published);

// The loop's pacing (see core::Ticker).
using HeartbeatTicker = core::Ticker;

// One cycle: waits the back-off first (returns false when ctx ended meanwhile, nothing sent),
// measures, lets the engine decide, acts on the running jobs, reports, posts the heartbeat.
// Returns true when a heartbeat was attempted.
boost::asio::awaitable<bool> heartbeatCycle(core::Context ctx, HeartbeatDeps deps,
                                            HeartbeatState* state);

// The loop: one cycle at once, then one on every tick of the interval until ctx ends.
boost::asio::awaitable<void> heartbeatLoop(core::Context ctx, HeartbeatDeps deps,
                                           HeartbeatState* state);

// The payload of the offline heartbeat sent at shutdown.
client::HeartbeatPayload offlinePayload(const config::Config& cfg, const platform::Info& info,
                                        const telemetry::GPUInfo& gpus);

}  // namespace agent::app
