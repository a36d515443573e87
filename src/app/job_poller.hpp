#pragma once

// The job intake: every poll interval the agent asks the platform for the host's jobs,
// checks each one's signature and hands it to what carries out its action. A set of in-flight
// keys lets the platform list the same job on every poll without the work being done twice.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "app/heartbeat.hpp"
#include "client/client.hpp"
#include "client/records.hpp"
#include "config/config.hpp"
#include "core/context.hpp"
#include "docker/executor.hpp"
#include "docker/job_params.hpp"
#include "docker/post_start.hpp"
#include "docker/run_lifecycle.hpp"
#include "governance/engine.hpp"
#include "telemetry/gpu_info.hpp"

namespace agent::app {

// In-flight keys of the poller's dispatches, shared by the poll task and the tasks it starts.
// A key's value is a cancel function (pulls) or empty (everything else).
class InFlightKeys {
 public:
  // Stores the key unless present; true when stored.
  bool tryInsert(const std::string& key, std::function<void()> cancel = {});
  bool contains(const std::string& key) const;
  void erase(const std::string& key);
  // Removes the key and returns its cancel function (empty when absent or none).
  std::function<void()> take(const std::string& key);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::function<void()>> keys_;
};

// The in-flight key of an action, or nullopt for actions without one ("stop").
std::optional<std::string> inFlightKey(const client::Job& job);

// Next poll back-off after a failure: the poll interval first, then doubling, at most 300 s.
std::chrono::nanoseconds nextPollBackoff(std::chrono::nanoseconds current,
                                         std::chrono::nanoseconds interval);

// The run parameters of a "run" job: the configured network replaces the job's own, the
// platform policy's disk rate and this cycle's GPU facts are filled in.
docker::JobSpec runJobSpec(const client::Job& job, std::vector<std::string> command,
                           const config::Config& cfg, const client::Policy& policy,
                           const telemetry::GPUInfo& gpus);

// Everything the poller reads or acts on. All pointers outlive the poller.
struct PollerDeps {
  const config::Config* cfg = nullptr;
  const platform::Info* info = nullptr;
  client::Client* client = nullptr;
  governance::Engine* engine = nullptr;
  std::shared_ptr<docker::Executor> executor;
  boost::asio::thread_pool* blocking = nullptr;
  HostProbes probes;
  docker::RunOptions run_options;
  docker::ExecTimings exec_timings;
  InFlightKeys* handled = nullptr;
};

// State owned by the poll task.
struct PollerState {
  std::chrono::nanoseconds backoff{0};
  // Jobs whose action this build cannot carry out, already logged once.
  std::set<std::string> unsupported_logged;
};

// One poll cycle: measure and evaluate, wait the back-off, poll, then check and dispatch each
// job in order. `agent_ctx` bounds the reports of the tasks started here.
[[nodiscard]] boost::asio::awaitable<void> pollCycle(core::Context agent_ctx, PollerDeps deps,
                                                     PollerState* state);

// Runs poll cycles every poll interval (the first after one interval) until ctx ends.
[[nodiscard]] boost::asio::awaitable<void> jobPollerLoop(core::Context agent_ctx, PollerDeps deps,
                                                         PollerState* state);

}  // namespace agent::app
