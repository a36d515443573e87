#pragma once

// The job intake: every poll interval the agent asks the platform for the host's jobs, checks
// each one (a safe ID, its signature), remembers its lease and hands it to the action
// registered for it. Actions that run as tasks are owned by the poller's task group and hold
// their in-flight key until they end, so a job the platform lists on every poll is carried out
// once.

#include <chrono>
#include <functional>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/task_group.hpp"
#include "jobs/job_action.hpp"
#include "jobs/job_reporter.hpp"
#include "jobs/job_table.hpp"

namespace agent::client {
class Client;
}

namespace agent::jobs {

// Next poll back-off after a failure: the poll interval first, then doubling, at most 300 s.
std::chrono::nanoseconds nextPollBackoff(std::chrono::nanoseconds current,
                                         std::chrono::nanoseconds interval);

// Everything the poller reads or acts on. All pointers outlive the poller and its tasks.
struct PollerDeps {
  client::Client* client = nullptr;
  std::string host_key;
  std::chrono::nanoseconds poll_interval{std::chrono::seconds(10)};
  // Measures the host and lets governance decide (the decision only informs the log here;
  // the heartbeat tells the platform whether to send more).
  std::function<boost::asio::awaitable<CycleFacts>(core::Context)> evaluate;
  const ActionTable* actions = nullptr;
  JobTable* table = nullptr;
  const JobReporter* reporter = nullptr;
  // Owner of the actions' tasks.
  core::TaskGroup* tasks = nullptr;
};

// State owned by the poll task.
struct PollerState {
  std::chrono::nanoseconds backoff{0};
  // Jobs whose action this build cannot carry out, already logged once.
  std::set<std::string> unsupported_logged;
};

// One poll cycle: measure and evaluate, wait the back-off, poll, then check and dispatch each
// job in order. Inline actions run on `agent_ctx`; task actions on a context of their own
// that only the job's stop cancels.
[[nodiscard]] boost::asio::awaitable<void> pollCycle(core::Context agent_ctx, PollerDeps deps,
                                                     PollerState* state);

// Runs poll cycles every poll interval (the first after one interval) until ctx ends.
[[nodiscard]] boost::asio::awaitable<void> jobPollerLoop(core::Context agent_ctx, PollerDeps deps,
                                                         PollerState* state);

}  // namespace agent::jobs
