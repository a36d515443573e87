/*
 * Checks how the governance engine turns owner activity, host load, time of day and policy into
 * one decision about shared work. Most of it is a table of cases, each run as a single evaluation
 * on a new engine and a simulated host, so no state passes from one case to the next. A case
 * starts from a quiet host and changes only what it is about. The remaining tests follow which
 * policy reaches the shareable computation over several evaluations, when processes are listed,
 * and which unpause errors count as success.
 */
#include "governance/engine.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "governance/reasons.hpp"
#include "unit/governance/engine_fixture.hpp"

namespace agent::governance {
namespace {

using testing::builtInPolicy;
using testing::makeEngine;
using testing::ownerAway;
using testing::ownerTyping;
using testing::quietHost;
using testing::SimulatedHost;

using Setup = std::function<void(SimulatedHost&, GovernanceSettings&, client::Snapshot&)>;

// The defaults stand for a quiet host with no jobs and an expected decision of "not accepting, no
// action, no reason". A case names only the fields that differ, and must set accepting itself when
// work should be let in.
struct DecisionCase {
  std::string name{};
  // Adjusts the world before the single evaluation.
  Setup setup = [](SimulatedHost&, GovernanceSettings&, client::Snapshot&) {};
  // Left empty, the engine keeps the default policy it was built with.
  std::optional<client::Policy> platform_policy{};
  int active_jobs = 0;
  std::vector<std::string> running{};
  // These ids are marked as paused in the engine before the evaluation.
  std::vector<std::string> paused{};
  // Expected decision.
  bool accepting = false;
  Action action = Action::kNone;
  std::string reason{};
  // Compared apart from reason because the two can differ: outside the available hours and with
  // too little to share, the decision has a reason while the snapshot's stays empty.
  std::string snapshot_reason{};
};

client::Policy platformPolicy(const std::function<void(client::Policy&)>& edit) {
  // Starts from a complete policy, because one whose reserved_gpu_util_pct is 0 would be dropped
  // in favour of the default and the edit would have no effect.
  client::Policy p = builtInPolicy();
  edit(p);
  return p;
}

std::vector<DecisionCase> decisionCases() {
  const std::vector<std::string> one_job{"j1"};
  return {
      {.name = "quiet host accepts", .accepting = true, .action = Action::kAccept},
      {.name = "outside the available hours: no action, reason only",
       .setup =
           [](SimulatedHost& h, GovernanceSettings& s, client::Snapshot&) {
             // The window runs from 22:00 to 06:00, so its end is smaller than its start and it
             // wraps past midnight. 06:01 is one minute past the end.
             s.available_windows = {{22 * 60, 6 * 60}};
             h.minute_of_day = 6 * 60 + 1;
             h.activity = ownerTyping();  // not even looked at
           },
       .active_jobs = 1,
       .running = one_job,
       .action = Action::kNone,
       .reason = reason::kOutsideAvailableHours},
      {.name = "inside one of several windows",
       .setup =
           [](SimulatedHost& h, GovernanceSettings& s, client::Snapshot&) {
             // 23:30 lies outside the first window and inside the second, so matching any one
             // window is enough.
             s.available_windows = {{8 * 60, 9 * 60}, {22 * 60, 6 * 60}};
             h.minute_of_day = 23 * 60 + 30;
           },
       .accepting = true,
       .action = Action::kAccept},
      {.name = "protected process pauses",
       .setup =
           [](SimulatedHost& h, GovernanceSettings&, client::Snapshot&) {
             // The rule "steam" matches "SteamWebHelper.exe": case is ignored and part of the name
             // is enough.
             h.processes = {"System", "SteamWebHelper.exe"};
           },
       .platform_policy =
           platformPolicy([](client::Policy& p) { p.protected_processes = {"steam"}; }),
       .active_jobs = 1,
       .running = one_job,
       .action = Action::kPause,
       .reason = reason::kProtectedProcess,
       .snapshot_reason = reason::kProtectedProcess},
      {.name = "protected process rule with an unreadable process list does not pause",
       .setup = [](SimulatedHost& h, GovernanceSettings&,
                   client::Snapshot&) { h.processes.clear(); },
       .platform_policy =
           platformPolicy([](client::Policy& p) { p.protected_processes = {"steam"}; }),
       .accepting = true,
       .action = Action::kAccept},
      {.name = "owner typing pauses",
       .setup = [](SimulatedHost& h, GovernanceSettings&,
                   client::Snapshot&) { h.activity = ownerTyping(); },
       .active_jobs = 1,
       .running = one_job,
       .action = Action::kPause,
       .reason = reason::kUserActive,
       .snapshot_reason = reason::kUserActive},
      {.name = "owner typing pauses even without jobs (no new work while the owner works)",
       .setup = [](SimulatedHost& h, GovernanceSettings&,
                   client::Snapshot&) { h.activity = ownerTyping(); },
       .action = Action::kPause,
       .reason = reason::kUserActive,
       .snapshot_reason = reason::kUserActive},
      {.name = "owner rules switched off",
       .setup =
           [](SimulatedHost& h, GovernanceSettings& s, client::Snapshot&) {
             h.activity = ownerTyping();
             // Typing and battery power would each pause on their own. Both are set to show that
             // the one switch turns off both rules.
             h.activity.on_battery = true;
             s.idle_auto_pause_disabled = true;
           },
       .accepting = true,
       .action = Action::kAccept},
      {.name = "recent input behind a locked screen does not pause",
       .setup =
           [](SimulatedHost& h, GovernanceSettings&, client::Snapshot&) {
             h.activity = ownerTyping();
             // Five seconds since the last input would normally mean the owner is present, but the
             // lock overrides it.
             h.activity.screen_locked = true;
           },
       .accepting = true,
       .action = Action::kAccept},
      {.name = "custom idle threshold: 100 s idle counts as present under 120",
       .setup =
           [](SimulatedHost& h, GovernanceSettings& s, client::Snapshot&) {
             // Idle time below the threshold means the owner is there, and 100 is less than 120.
             h.activity = ownerAway(100);
             s.idle_threshold_sec = 120;
           },
       .action = Action::kPause,
       .reason = reason::kUserActive,
       .snapshot_reason = reason::kUserActive},
      {.name = "battery pauses",
       .setup = [](SimulatedHost& h, GovernanceSettings&,
                   client::Snapshot&) { h.activity.on_battery = true; },
       .active_jobs = 1,
       .running = one_job,
       .action = Action::kPause,
       .reason = reason::kOnBattery,
       .snapshot_reason = reason::kOnBattery},
      {.name = "full-screen window pauses",
       .setup = [](SimulatedHost& h, GovernanceSettings&,
                   client::Snapshot&) { h.activity.foreground_fs = true; },
       .active_jobs = 1,
       .running = one_job,
       .action = Action::kPause,
       .reason = reason::kForegroundFullScreen,
       .snapshot_reason = reason::kForegroundFullScreen},
      {.name = "CPU load without jobs still accepts",
       .setup = [](SimulatedHost&, GovernanceSettings&,
                   client::Snapshot& s) { s.host_cpu_util_pct = 95; },
       .accepting = true,
       .action = Action::kAccept},
      {.name = "CPU load with a job drains",
       .setup =
           [](SimulatedHost&, GovernanceSettings& g, client::Snapshot& s) {
             // 95 is above the policy's CPU trigger of 90. The limit of 4 leaves room for more
             // jobs, so the refusal of new work comes from the load and not from a full agent. The
             // default graceful mode makes the action a drain.
             s.host_cpu_util_pct = 95;
             g.max_concurrent_jobs = 4;
           },
       .active_jobs = 1,
       .running = one_job,
       .action = Action::kDrain,
       .reason = reason::kHostCpuBusy,
       .snapshot_reason = reason::kHostCpuBusy},
      {.name = "load under immediate preemption pauses",
       .setup = [](SimulatedHost&, GovernanceSettings&,
                   client::Snapshot& s) { s.host_cpu_util_pct = 95; },
       .platform_policy =
           platformPolicy([](client::Policy& p) { p.preemption_mode = "immediate"; }),
       .active_jobs = 1,
       .running = one_job,
       .action = Action::kPause,
       .reason = reason::kHostCpuBusy,
       .snapshot_reason = reason::kHostCpuBusy},
      {.name = "load under migrate preemption migrates",
       .setup = [](SimulatedHost&, GovernanceSettings&,
                   client::Snapshot& s) { s.host_cpu_util_pct = 95; },
       .platform_policy = platformPolicy([](client::Policy& p) { p.preemption_mode = "migrate"; }),
       .active_jobs = 1,
       .running = one_job,
       .action = Action::kMigrate,
       .reason = reason::kHostCpuBusy,
       .snapshot_reason = reason::kHostCpuBusy},
      {.name = "low disk space outranks GPU load",
       .setup =
           [](SimulatedHost&, GovernanceSettings&, client::Snapshot& s) {
             // Both triggers fire: GPU use of 90 is above 40, and a twentieth of the disk is 5
             // percent free, below the 10 percent limit. Only one reason is reported, and the disk
             // comes first.
             s.host_gpu_util_pct = 90;
             s.disk_free_bytes = s.disk_total_bytes / 20;
           },
       .active_jobs = 1,
       .running = one_job,
       .action = Action::kDrain,
       .reason = reason::kDiskFreeLow,
       .snapshot_reason = reason::kDiskFreeLow},
      {.name = "a paused job resumes when nothing is in the way",
       .active_jobs = 1,
       .running = one_job,
       .paused = one_job,
       .action = Action::kResume},
      {.name = "no resume while the host is loaded",
       .setup = [](SimulatedHost&, GovernanceSettings&,
                   client::Snapshot& s) { s.host_cpu_util_pct = 95; },
       .active_jobs = 1,
       .running = one_job,
       .paused = one_job,
       .action = Action::kDrain,
       .reason = reason::kHostCpuBusy,
       .snapshot_reason = reason::kHostCpuBusy},
      {.name = "at capacity rejects",
       .active_jobs = 1,
       .running = one_job,
       .action = Action::kReject,
       .reason = reason::kMaxConcurrency,
       .snapshot_reason = reason::kMaxConcurrency},
      {.name = "below capacity accepts",
       .setup = [](SimulatedHost&, GovernanceSettings& g,
                   client::Snapshot&) { g.max_concurrent_jobs = 2; },
       .active_jobs = 1,
       .running = one_job,
       .accepting = true,
       .action = Action::kAccept},
      {.name = "too little to share: both GPU and RAM low",
       .setup =
           [](SimulatedHost& h, GovernanceSettings&, client::Snapshot&) {
             // Both values are just too small. The next case keeps the GPU low but raises RAM from
             // 2047 to 2048, and work is accepted, so one sufficient resource is enough.
             h.shareable_gpu = 9.9;
             h.shareable_ram = 2047;
           },
       .action = Action::kNone,
       .reason = reason::kShareableTooLow},
      {.name = "little GPU but enough RAM to share",
       .setup =
           [](SimulatedHost& h, GovernanceSettings&, client::Snapshot&) {
             h.shareable_gpu = 0;
             // 2048 is itself enough, so the RAM limit counts as met when it is equalled.
             h.shareable_ram = 2048;
           },
       .accepting = true,
       .action = Action::kAccept},
  };
}

TEST(EngineDecisionTest, SingleEvaluations) {
  for (const auto& c : decisionCases()) {
    SCOPED_TRACE(c.name);
    SimulatedHost host;
    GovernanceSettings settings;
    client::Snapshot snap = quietHost();
    // The set-up must run before makeEngine, which takes the settings by value. Later changes to
    // them would not reach the engine, whereas the host is held by reference.
    c.setup(host, settings, snap);
    auto engine = makeEngine(host, settings);
    // Policy and paused jobs are engine state, so they are put in after construction and before
    // the one evaluation.
    if (c.platform_policy) engine->updatePolicy(*c.platform_policy);
    for (const auto& id : c.paused) engine->markPaused(id);

    const Decision d = engine->evaluate(c.active_jobs, snap, c.running);
    EXPECT_EQ(d.accepting_jobs, c.accepting);
    // Comparing names makes a failure print "pause" or "drain" instead of a bare enum value.
    EXPECT_EQ(actionName(d.action), actionName(c.action));
    EXPECT_EQ(d.reason, c.reason);
    EXPECT_EQ(d.snapshot.preemption_reason, c.snapshot_reason);
    // The decision carries the snapshot the shareable computation produced.
    EXPECT_EQ(d.snapshot.shareable_ram_mb, host.shareable_ram);
    // The host's measurements must pass through the evaluation unchanged.
    EXPECT_EQ(d.snapshot.host_cpu_util_pct, snap.host_cpu_util_pct);
  }
}

TEST(EngineDecisionTest, ActionNames) {
  // No action has an empty name, not a word such as "none".
  EXPECT_EQ(actionName(Action::kNone), "");
  EXPECT_EQ(actionName(Action::kAccept), "accept");
  EXPECT_EQ(actionName(Action::kReject), "reject");
  EXPECT_EQ(actionName(Action::kPause), "pause");
  EXPECT_EQ(actionName(Action::kResume), "resume");
  EXPECT_EQ(actionName(Action::kDrain), "drain");
  EXPECT_EQ(actionName(Action::kMigrate), "migrate");
}

TEST(EnginePolicyTest, DefaultPolicyUntilAUsablePlatformPolicyArrives) {
  SimulatedHost host;
  // 10:00 is minute 600. With work hours enabled in the default policy, the flag passed to
  // computeShareable is expected to be true.
  host.minute_of_day = 10 * 60;  // inside the default 09:00-18:00 work hours
  auto engine = makeEngine(host);

  (void)engine->evaluate(0, quietHost(), {});
  ASSERT_TRUE(host.seen_policy.has_value());
  EXPECT_EQ(*host.seen_policy, builtInPolicy());
  EXPECT_EQ(host.seen_work_hours, true);

  // A policy with reserved_gpu_util_pct 0 is replaced as a whole, not merged.
  client::Policy zero_gpu = builtInPolicy();
  // The zero makes the policy unusable. The other two edits are markers: if any part of the policy
  // were merged, 999 or a false work-hours flag would show up in the checks.
  zero_gpu.reserved_gpu_util_pct = 0;
  zero_gpu.grace_period_sec = 999;
  zero_gpu.work_hours_enabled = false;
  engine->updatePolicy(zero_gpu);
  (void)engine->evaluate(0, quietHost(), {});
  EXPECT_EQ(*host.seen_policy, builtInPolicy());
  EXPECT_EQ(host.seen_work_hours, true);

  client::Policy usable = builtInPolicy();
  // A reserve of 1 is enough for the policy to be taken as it is, with its other fields.
  usable.reserved_gpu_util_pct = 1;
  usable.work_hours_enabled = false;
  engine->updatePolicy(usable);
  (void)engine->evaluate(0, quietHost(), {});
  EXPECT_EQ(*host.seen_policy, usable);
  // The clock still says 10:00, so the flag is false only because this policy switches work hours
  // off.
  EXPECT_EQ(host.seen_work_hours, false);

  // Now the opposite: work hours are enabled again, and the time, 20:00, is what makes the flag
  // false.
  host.minute_of_day = 20 * 60;
  engine->updatePolicy(builtInPolicy());
  (void)engine->evaluate(0, quietHost(), {});
  EXPECT_EQ(host.seen_work_hours, false);
}

TEST(EnginePolicyTest, ProcessesAreListedOnlyWhenSomethingIsProtected) {
  SimulatedHost host;
  auto engine = makeEngine(host);
  (void)engine->evaluate(0, quietHost(), {});
  // The default policy protects no process, so the engine must not ask for the list at all.
  EXPECT_EQ(host.process_listings, 0);

  client::Policy p = builtInPolicy();
  // Here the rule has the capital letter and the process does not, the reverse of the "steam"
  // case, so case must be ignored on both sides.
  p.protected_processes = {"Photoshop"};
  engine->updatePolicy(p);
  host.processes = std::vector<std::string>{"photoshop.exe"};
  const Decision d = engine->evaluate(0, quietHost(), {});
  // The counter was 0 before, so this evaluation read the list exactly once.
  EXPECT_EQ(host.process_listings, 1);
  // The pause comes without any running job, so a protected process also keeps new work out.
  EXPECT_EQ(d.action, Action::kPause);
  EXPECT_EQ(d.reason, reason::kProtectedProcess);
}

TEST(EngineUnpauseTest, NotPausedCountsAsResumed) {
  // A successful unpause is the plain case; the error below counts as well, because a container
  // that is not paused is already in the wanted state.
  EXPECT_TRUE(unpauseCountsAsResumed(core::ok()));
  EXPECT_TRUE(unpauseCountsAsResumed(
      core::fail(core::Errc::kNotPaused, "unpause container: Container 3f2a is not paused")));
  // Only the engine client reads the engine's text; elsewhere the code decides.
  EXPECT_FALSE(unpauseCountsAsResumed(
      core::fail(core::Errc::kConflict, "unpause container: Container 3f2a Is Not Paused")));
  // A container that no longer exists has not resumed, so this error must stay a failure.
  EXPECT_FALSE(unpauseCountsAsResumed(
      core::fail(core::Errc::kNotFound, "unpause container: No such container: 3f2a")));
}

}  // namespace
}  // namespace agent::governance
