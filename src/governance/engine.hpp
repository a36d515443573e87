#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/records.hpp"
#include "core/error.hpp"
#include "governance/clock.hpp"
#include "governance/decision.hpp"
#include "governance/job_marks.hpp"
#include "governance/settings.hpp"
#include "platform/host_types.hpp"

namespace agent::governance {

// Why the engine last paused tenants for the owner; drives the resume hysteresis.
enum class PauseCause { kNone, kUserActive, kBattery, kForegroundFullScreen };

// The collaborators of the engine. Every function is called with the engine's mutex held,
// so none of them may call back into the engine.
struct EngineDeps {
  // The per-job marks, shared with the job table; a private table when absent.
  std::shared_ptr<JobMarks> marks;
  // Time source; absent means readSystemClock.
  ClockFn clock;
  // Samples the owner's activity (idle seconds, battery, locked screen, full-screen window).
  // Absent means "nothing known": a default UserActivity (long idle, mains power, unlocked,
  // no full-screen window).
  std::function<platform::UserActivity()> sample_activity;
  // Lists running process names for the protected-process rule (platform::listProcessNames);
  // called only while the policy protects something. An empty list or an absent function
  // means no protected program runs.
  std::function<std::vector<std::string>()> list_processes;
  // Fills the snapshot's shareable figures under a policy and the in-work-hours flag
  // (the host's CPU count is bound by whoever wires the engine). Required.
  std::function<client::Snapshot(client::Snapshot, const client::Policy&, bool in_work_hours)>
      compute_shareable;
  // The built-in sharing policy, used while the platform's policy is missing or has
  // reserved_gpu_util_pct below 1. Required: its reserved_gpu_util_pct must be >= 1.
  client::Policy default_policy;
};

// The owner-activity bookkeeping, for observation (health endpoint, tests).
struct OwnerState {
  std::optional<std::chrono::steady_clock::time_point> last_user_active_at;
  std::optional<std::chrono::steady_clock::time_point> last_idle_start_at;
  PauseCause last_pause_cause = PauseCause::kNone;
};

// The outcome of the latest evaluation, kept for observation (the owner's status page).
struct DecisionRecord {
  bool accepting_jobs = false;
  Action action = Action::kNone;
  std::string reason;  // owner-facing text, as in Decision
  // The sharing policy the evaluation used (the platform's, or the built-in one).
  client::Policy policy;
  std::chrono::system_clock::time_point at;
};

// The governance engine: decides on every heartbeat and job poll whether the host takes new
// work and what happens to the tenants' running jobs, and remembers which jobs it paused and
// since when jobs have been draining.
//
// Thread-safe: one mutex serialises every call, including the activity and process probes
// run inside evaluate(), so the heartbeat and the poller never evaluate at the same time.
// evaluate() blocks while those probes run (they may start a child process): call it from a
// blocking-work thread, never from an io_context thread. The other methods only touch the
// tables, but wait for a running evaluate().
//
// The paused-jobs and draining-since tables are the job table's JobMarks, shared through
// EngineDeps::marks; the job stop forgets a job's marks with the rest of its state. Caller
// contract for the paused marks (what the heartbeat, reconciliation and shutdown do):
//  - markPaused(id) after a container was paused successfully (or a re-attached container
//    is reported paused);
//  - markResumed(id) after a job was resumed, and also when an unpause
//    failed only because the container "is not paused" (unpauseCountsAsResumed below): the
//    container is running, so keeping it in the table would make every later cycle decide
//    "resume" again;
//  - evaluate() drops entries of jobs that are not among the running job IDs it is given,
//    before deciding whether to resume. An entry marked within the last kRecentPauseKeep is
//    kept even then: the caller's job list may have been taken just before another task
//    paused and marked a newly started job, and dropping that entry would leave its
//    container paused with nobody to resume it. Take the running job IDs right before
//    calling evaluate().
class Engine {
 public:
  static constexpr std::chrono::seconds kRecentPauseKeep{30};

  // Aborts (AGENT_CHECK) when deps.compute_shareable is missing or deps.default_policy has
  // reserved_gpu_util_pct below 1: both are wiring mistakes.
  Engine(GovernanceSettings settings, EngineDeps deps);

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // One evaluation.
  //  active_jobs: the executor's active-job count (capacity and load rules);
  //  collected: the host snapshot as collected (shareable figures not yet computed);
  //  running_job_ids: the executor's running jobs, in its order (drain bookkeeping and the
  //  pruning of the paused-jobs table).
  [[nodiscard]] Decision evaluate(int active_jobs, client::Snapshot collected,
                                  const std::vector<std::string>& running_job_ids);

  // Replaces the stored platform policy (after each successful heartbeat).
  void updatePolicy(client::Policy policy);

  // Records a job as paused by this agent (the clock stamps the entry).
  void markPaused(const std::string& job_id);
  // Forgets a job in the paused-jobs and draining-since tables.
  void markResumed(const std::string& job_id);
  [[nodiscard]] bool isPaused(const std::string& job_id) const;
  // The paused-jobs table, sorted.
  [[nodiscard]] std::vector<std::string> pausedJobIds() const;
  // The draining-since table, sorted by job ID.
  [[nodiscard]] std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>>
  drainingSince() const;
  [[nodiscard]] OwnerState ownerState() const;
  // The latest evaluation's outcome; nullopt before the first one. Never waits for a running
  // evaluate() (a lock of its own), so any thread may call it.
  [[nodiscard]] std::optional<DecisionRecord> lastDecision() const;
  const GovernanceSettings& settings() const { return settings_; }

 private:
  struct OwnerVerdict {
    bool pause = false;
    std::string reason;
  };

  const client::Policy& effectivePolicyLocked() const;
  Decision decideLocked(int active_jobs, client::Snapshot collected,
                        const std::vector<std::string>& running_job_ids);
  bool protectedProcessRunningLocked(const client::Policy& policy) const;
  OwnerVerdict ownerActivityLocked(std::chrono::steady_clock::time_point now);
  void escalateDrainLocked(Decision& decision, const client::Policy& policy,
                           const std::vector<std::string>& running_job_ids,
                           std::chrono::steady_clock::time_point now);

  const GovernanceSettings settings_;
  const EngineDeps deps_;

  mutable std::mutex mu_;
  client::Policy policy_;  // zero until the first heartbeat answer
  std::shared_ptr<JobMarks> marks_;
  std::optional<std::chrono::steady_clock::time_point> last_user_active_at_;
  std::optional<std::chrono::steady_clock::time_point> last_idle_start_at_;
  PauseCause last_pause_cause_ = PauseCause::kNone;
  mutable std::mutex last_mu_;  // guards last_decision_ only
  std::optional<DecisionRecord> last_decision_;
};

// Whether an unpause result means the job now runs: success, or a failure of kind kNotPaused
// (the engine client's reading of "is not paused"). The caller then marks the job resumed.
bool unpauseCountsAsResumed(const core::Result<void>& unpause_result);

}  // namespace agent::governance
