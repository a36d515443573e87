/*
 * Turns host state, policy and job counts into one decision per evaluation. The checks run in a
 * fixed order and the first that applies returns: available hours, protected programs, owner
 * activity, host load, resume, capacity, shareable minimum, and finally accept. Owner bookkeeping
 * carries over between evaluations to delay resuming, and the shared job marks carry pauses and
 * drain start times. The engine only decides; the caller acts on the containers and reports back
 * through markPaused and markResumed, which later evaluations rely on.
 */
#include "governance/engine.hpp"

#include <algorithm>
#include <utility>

#include "core/text.hpp"
#include "governance/load_rules.hpp"
#include "governance/protected_processes.hpp"
#include "governance/reasons.hpp"
#include "governance/time_window.hpp"

namespace agent::governance {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

constexpr std::int64_t kDefaultGraceSec = 120;
// Upper limit on the drain grace when the policy pauses billing on preemption.
constexpr std::int64_t kBillingPauseGraceCapSec = 30;
constexpr std::int64_t kLockedResumeIdleSec = 60;
constexpr double kMinShareableGpuPct = 10;
constexpr std::int64_t kMinShareableRamMb = 2048;

Decision pauseDecision(std::string why, client::Snapshot snap) {
  Decision d;
  d.accepting_jobs = false;
  d.action = Action::kPause;
  d.reason = std::move(why);
  d.snapshot = std::move(snap);
  d.snapshot.preemption_reason = d.reason;
  return d;
}

// A mode other than "migrate" or "immediate", including an empty one, drains.
Action triggerAction(const client::Policy& policy) {
  if (policy.preemption_mode == "migrate") return Action::kMigrate;
  if (policy.preemption_mode == "immediate") return Action::kPause;
  return Action::kDrain;
}

}  // namespace

std::string_view actionName(Action action) {
  switch (action) {
    case Action::kNone:
      return "";
    case Action::kAccept:
      return "accept";
    case Action::kReject:
      return "reject";
    case Action::kPause:
      return "pause";
    case Action::kResume:
      return "resume";
    case Action::kDrain:
      return "drain";
    case Action::kMigrate:
      return "migrate";
  }
  return "";
}

// The error is read only after the success test fails, since a successful result holds none.
bool unpauseCountsAsResumed(const core::Result<void>& unpause_result) {
  return unpause_result || unpause_result.error().code() == core::Errc::kNotPaused;
}

Engine::Engine(GovernanceSettings settings, EngineDeps deps)
    : settings_(std::move(settings)),
      deps_(std::move(deps)),
      marks_(deps_.marks ? deps_.marks : std::make_shared<JobMarks>()) {
  // Checked once here so that evaluations can call compute_shareable directly and fall back to a
  // policy that itself passes the test in effectivePolicyLocked.
  AGENT_CHECK(deps_.compute_shareable);
  AGENT_CHECK(deps_.default_policy.reserved_gpu_util_pct >= 1);
}

// The reference may point into policy_, which updatePolicy overwrites, so it must not be used
// after mu_ is released.
const client::Policy& Engine::effectivePolicyLocked() const {
  return policy_.reserved_gpu_util_pct >= 1 ? policy_ : deps_.default_policy;
}

bool Engine::protectedProcessRunningLocked(const client::Policy& policy) const {
  if (policy.protected_processes.empty() || !deps_.list_processes) return false;
  return anyProtectedProcessRunning(policy.protected_processes, deps_.list_processes());
}

// Checks run from owner presence to battery to full screen, and the first match sets the cause
// that the next evaluations see. Recent input behind a locked screen does not pause by itself, but
// it still restarts the idle stretch.
Engine::OwnerVerdict Engine::ownerActivityLocked(SteadyTime now) {
  platform::UserActivity activity;
  if (deps_.sample_activity) activity = deps_.sample_activity();
  const std::int64_t threshold = settings_.effectiveIdleThresholdSec();
  const auto resume_after = std::chrono::seconds(settings_.effectiveIdleResumeAfterSec());
  const bool owner_present = activity.idle_seconds < threshold;

  // Bookkeeping: an idle stretch starts at the first evaluation that sees the owner away
  // and is reset by any evaluation that sees recent input.
  if (owner_present) {
    last_user_active_at_ = now;
    last_idle_start_at_.reset();
  } else if (!last_idle_start_at_) {
    last_idle_start_at_ = now;
  }

  if (owner_present && !activity.screen_locked) {
    last_pause_cause_ = PauseCause::kUserActive;
    return {true, reason::kUserActive};
  }
  if (activity.on_battery) {
    last_pause_cause_ = PauseCause::kBattery;
    return {true, reason::kOnBattery};
  }
  if (activity.foreground_fs) {
    last_pause_cause_ = PauseCause::kForegroundFullScreen;
    return {true, reason::kForegroundFullScreen};
  }
  // Hysteresis after a pause for the owner's presence: stay paused until the owner has been
  // away long enough (a locked screen shortens the wait). Battery pauses end at once.
  if (last_pause_cause_ == PauseCause::kUserActive ||
      last_pause_cause_ == PauseCause::kForegroundFullScreen) {
    // The locked branch trusts the sampled idle time, needing 60 seconds. The unlocked branch
    // measures from the first evaluation that saw the owner away, so the wait starts after the
    // idle threshold was reached, not at the last input.
    const bool resumable =
        (activity.screen_locked && activity.idle_seconds >= kLockedResumeIdleSec) ||
        (!activity.screen_locked && last_idle_start_at_ &&
         now - *last_idle_start_at_ >= resume_after);
    if (!resumable) return {true, reason::kWaitingForOwnerToLeave};
    // Clearing the cause ends the wait; otherwise the next evaluation would test it again.
    last_pause_cause_ = PauseCause::kNone;
  }
  return {};
}

// Changes only a drain decision; other actions leave the loop at once. One job past its grace
// turns the whole decision into a pause, which covers every running job.
void Engine::escalateDrainLocked(Decision& decision, const client::Policy& policy,
                                 const std::vector<std::string>& running_job_ids, SteadyTime now) {
  // A grace of 0 or less means 120 seconds; with billing paused that becomes min(120, 30) = 30. A
  // job draining for exactly 30 seconds keeps draining, and at 31 it is paused.
  std::int64_t grace = policy.grace_period_sec > 0 ? policy.grace_period_sec : kDefaultGraceSec;
  if (policy.billing_pause_on_preempt && decision.action == Action::kDrain) {
    grace = std::min(grace, kBillingPauseGraceCapSec);
  }
  const auto grace_period = std::chrono::seconds(grace);
  for (const auto& id : running_job_ids) {
    if (decision.action != Action::kDrain) break;
    // A job keeps its first entry until it is marked resumed, so a job that drained before
    // and drains again is judged from its first drain.
    const SteadyTime since = marks_->drainingSinceOrNow(id, now);
    if (now - since > grace_period) decision.action = Action::kPause;
  }
}

Decision Engine::evaluate(int active_jobs, client::Snapshot collected,
                          const std::vector<std::string>& running_job_ids) {
  std::lock_guard lock(mu_);
  Decision d = decideLocked(active_jobs, std::move(collected), running_job_ids);
  DecisionRecord record{d.accepting_jobs, d.action, d.reason, effectivePolicyLocked(),
                        std::chrono::system_clock::now()};
  // Taken only after the decision is made, so readers of lastDecision() wait for a short move and
  // not for the probes. The order is mu_ first, then last_mu_.
  std::lock_guard last_lock(last_mu_);
  last_decision_ = std::move(record);
  return d;
}

Decision Engine::decideLocked(int active_jobs, client::Snapshot collected,
                              const std::vector<std::string>& running_job_ids) {
  const ClockReading clock = deps_.clock ? deps_.clock() : readSystemClock();
  const SteadyTime now = clock.steady;

  // Jobs that no longer run cannot be resumed; forgetting them keeps a stale entry from
  // asking for a resume on every cycle, or from skipping the pause of a new run under the
  // same ID. Fresh entries stay (see kRecentPauseKeep).
  marks_->prunePaused(running_job_ids, now, kRecentPauseKeep);

  // Stays valid for the whole evaluation because mu_ is held throughout.
  const client::Policy& pol = effectivePolicyLocked();
  const bool work_hours = inWorkHours(pol, clock.minute_of_day);
  // Must come before the load and minimum checks, which read the computed snapshot. Each return
  // below hands this snapshot on.
  client::Snapshot snap = deps_.compute_shareable(std::move(collected), pol, work_hours);

  // An empty list means no limit on hours. Outside all windows the evaluation ends before the
  // process and activity probes run, and running jobs are left as they are.
  if (!settings_.available_windows.empty() &&
      std::none_of(settings_.available_windows.begin(), settings_.available_windows.end(),
                   [&](DailyWindow w) { return inDailyWindow(w, clock.minute_of_day); })) {
    Decision d;
    d.accepting_jobs = false;
    d.action = Action::kNone;
    d.reason = reason::kOutsideAvailableHours;
    d.snapshot = std::move(snap);
    return d;
  }

  if (protectedProcessRunningLocked(pol)) {
    Decision d = pauseDecision(reason::kProtectedProcess, std::move(snap));
    escalateDrainLocked(d, pol, running_job_ids, now);
    return d;
  }

  // When disabled, battery and full-screen checks are skipped too, and the values behind
  // ownerState() stop changing.
  if (!settings_.idle_auto_pause_disabled) {
    OwnerVerdict owner = ownerActivityLocked(now);
    if (owner.pause) {
      Decision d = pauseDecision(std::move(owner.reason), std::move(snap));
      escalateDrainLocked(d, pol, running_job_ids, now);
      return d;
    }
  }

  const std::string load_reason = hostLoadReason(snap, pol);
  // Without active jobs there is nothing to preempt, so a load reason falls through to the
  // capacity and minimum checks.
  if (!load_reason.empty() && active_jobs > 0) {
    Decision d;
    d.accepting_jobs = false;
    d.action = triggerAction(pol);
    d.reason = load_reason;
    d.snapshot = std::move(snap);
    d.snapshot.preemption_reason = load_reason;
    escalateDrainLocked(d, pol, running_job_ids, now);
    return d;
  }

  // Comes before the capacity check so that a full host can still resume its paused jobs. No new
  // work is taken in this cycle; once the caller has marked the jobs resumed, a later evaluation
  // can accept.
  if (load_reason.empty() && active_jobs > 0 && marks_->anyPaused()) {
    Decision d;
    d.accepting_jobs = false;
    d.action = Action::kResume;
    d.snapshot = std::move(snap);
    return d;
  }

  // A limit of 2 rejects from the second active job on, because a third would exceed it.
  if (active_jobs >= settings_.max_concurrent_jobs) {
    Decision d;
    d.accepting_jobs = false;
    d.action = Action::kReject;
    d.reason = reason::kMaxConcurrency;
    d.snapshot = std::move(snap);
    d.snapshot.preemption_reason = reason::kMaxConcurrency;
    return d;
  }

  // Both figures must be low: 5 percent GPU with 4096 MB of RAM still passes, while 5 percent with
  // 1024 MB does not.
  if (snap.shareable_gpu_util_pct < kMinShareableGpuPct &&
      snap.shareable_ram_mb < kMinShareableRamMb) {
    Decision d;
    d.accepting_jobs = false;
    d.action = Action::kNone;
    d.reason = reason::kShareableTooLow;
    d.snapshot = std::move(snap);
    return d;
  }

  Decision d;
  d.accepting_jobs = true;
  d.action = Action::kAccept;
  d.snapshot = std::move(snap);
  return d;
}

void Engine::updatePolicy(client::Policy policy) {
  std::lock_guard lock(mu_);
  policy_ = std::move(policy);
}

void Engine::markPaused(const std::string& job_id) {
  // Uses the same time source as evaluate(), so the age that prunePaused compares with
  // kRecentPauseKeep is consistent.
  const SteadyTime now = deps_.clock ? deps_.clock().steady : std::chrono::steady_clock::now();
  marks_->markPaused(job_id, now);
}

void Engine::markResumed(const std::string& job_id) { marks_->markResumed(job_id); }

bool Engine::isPaused(const std::string& job_id) const { return marks_->isPaused(job_id); }

std::vector<std::string> Engine::pausedJobIds() const { return marks_->pausedJobIds(); }

std::vector<std::pair<std::string, SteadyTime>> Engine::drainingSince() const {
  return marks_->drainingSince();
}

// Copies the three values under one lock, so they belong to the same evaluation.
OwnerState Engine::ownerState() const {
  std::lock_guard lock(mu_);
  return OwnerState{last_user_active_at_, last_idle_start_at_, last_pause_cause_};
}

std::optional<DecisionRecord> Engine::lastDecision() const {
  std::lock_guard lock(last_mu_);
  return last_decision_;
}

}  // namespace agent::governance
