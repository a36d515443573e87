#pragma once

// The container executor's platform actions: "run", "stop" and "exec_cmds" (without a model
// artifact), registered in the job supervisor's action table at start-up.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "client/records.hpp"
#include "config/config.hpp"
#include "docker/job_params.hpp"
#include "docker/post_start.hpp"
#include "docker/run_lifecycle.hpp"
#include "jobs/job_action.hpp"
#include "jobs/job_table.hpp"
#include "telemetry/gpu_info.hpp"

namespace agent::docker {

class Executor;

// Longest maximum run time a job can ask for (~100 years); larger values are clamped so the
// conversion to a deadline cannot overflow.
inline constexpr std::int64_t kMaxRuntimeSecCap = 100LL * 365 * 24 * 3600;
// Bound of platform-sent commands ("exec_cmds"): a tenant's shell that never ends must not
// hold the job's key for good.
inline constexpr std::chrono::minutes kExecCmdsDeadline{30};
// How long a stop waits for the job's other actions to end after cancelling them.
inline constexpr std::chrono::seconds kStopWaitForActions{30};

// The run parameters of a "run" job: the configured network replaces the job's own, the
// platform policy's disk rate and this cycle's GPU facts are filled in.
JobSpec runJobSpec(const client::Job& job, std::vector<std::string> command,
                   const config::Config& cfg, const client::Policy& policy,
                   const telemetry::GPUInfo& gpus);

// What the actions share. The pointers outlive the actions.
struct ActionDeps {
  std::shared_ptr<Executor> executor;
  const config::Config* cfg = nullptr;
  jobs::JobTable* table = nullptr;
  RunOptions run_options;
  ExecTimings exec_timings;
};

// Registers "run", "stop" and "exec_cmds" in `actions`.
void registerContainerActions(jobs::ActionTable& actions, ActionDeps deps);

}  // namespace agent::docker
