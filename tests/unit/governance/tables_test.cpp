// Drain escalation over time and the paused-jobs / draining-since tables.

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "governance/engine.hpp"
#include "governance/reasons.hpp"
#include "unit/governance/engine_fixture.hpp"

namespace agent::governance {
namespace {

using std::chrono::seconds;
using testing::builtInPolicy;
using testing::makeEngine;
using testing::quietHost;
using testing::SimulatedHost;

// 95 lies above the built-in CPU trigger, so this host calls for preemption while the owner is
// away.
client::Snapshot busyCpu() {
  client::Snapshot s = quietHost();
  s.host_cpu_util_pct = 95;
  return s;
}

// Eight slots keep the job limit out of the way, so the answers depend on load, owner and paused
// marks.
GovernanceSettings roomy() {
  GovernanceSettings s;
  s.max_concurrent_jobs = 8;
  return s;
}

struct DrainCase {
  std::string name;
  std::int64_t grace_period_sec;
  bool billing_pause;
  // The grace period is inclusive: with 120 s the job still drains at offset 120 and is paused at
  // 121. A billing pause limits the period to 30 s, so 120 becomes 30 but 10 stays 10.
  int last_drain_sec;  // the last offset (from the first drain) still answered "drain"
};

TEST(EngineDrainTest, EscalatesToPauseAfterTheGracePeriod) {
  const std::vector<DrainCase> cases = {
      {"default grace 120 s", 0, false, 120},
      {"platform grace 300 s", 300, false, 300},
      {"billing pause caps grace at 30 s", 0, true, 30},
      {"billing pause keeps a shorter grace", 10, true, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedHost host;
    auto engine = makeEngine(host, roomy());
    client::Policy p = builtInPolicy();
    p.grace_period_sec = c.grace_period_sec;
    p.billing_pause_on_preempt = c.billing_pause;
    engine->updatePolicy(p);
    const std::vector<std::string> running{"a", "b"};
    const auto start = host.now;

    Decision d = engine->evaluate(2, busyCpu(), running);
    EXPECT_EQ(d.action, Action::kDrain);
    EXPECT_EQ(d.reason, reason::kHostCpuBusy);
    // Each running job gets its own entry, and both clocks start at the evaluation that first
    // answered drain.
    const auto draining = engine->drainingSince();
    ASSERT_EQ(draining.size(), 2u);
    EXPECT_EQ(draining[0].second, start);
    EXPECT_EQ(draining[1].second, start);

    // Set from start and not advanced, so the offsets are absolute and do not add up between the
    // evaluations.
    host.now = start + seconds(c.last_drain_sec);
    d = engine->evaluate(2, busyCpu(), running);
    EXPECT_EQ(d.action, Action::kDrain);

    host.now = start + seconds(c.last_drain_sec + 1);
    d = engine->evaluate(2, busyCpu(), running);
    EXPECT_EQ(d.action, Action::kPause);
    EXPECT_EQ(d.reason, reason::kHostCpuBusy);
    EXPECT_EQ(d.snapshot.preemption_reason, reason::kHostCpuBusy);
    EXPECT_FALSE(d.accepting_jobs);
  }
}

// An accept in between does not reset the drain clock. The drain begins at 0, the host is quiet at
// 60, and the load returning at 130 is already past the default 120 s, so the answer is pause at
// once.
TEST(EngineDrainTest, AJobThatDrainedBeforeIsJudgedFromItsFirstDrain) {
  SimulatedHost host;
  auto engine = makeEngine(host, roomy());
  const std::vector<std::string> running{"a"};

  EXPECT_EQ(engine->evaluate(1, busyCpu(), running).action, Action::kDrain);
  host.advance(seconds(60));
  EXPECT_EQ(engine->evaluate(1, quietHost(), running).action, Action::kAccept);
  host.advance(seconds(70));  // 130 s after the first drain
  EXPECT_EQ(engine->evaluate(1, busyCpu(), running).action, Action::kPause);

  // Once resumed, the job starts a fresh drain.
  engine->markResumed("a");
  // Resuming is what clears the clock. With the old entry still there, the evaluation 10 s later
  // would count 140 s and pause again.
  EXPECT_TRUE(engine->drainingSince().empty());
  host.advance(seconds(10));
  EXPECT_EQ(engine->evaluate(1, busyCpu(), running).action, Action::kDrain);
}

TEST(EngineDrainTest, ANewJobJoiningADrainEscalatesWithTheOldest) {
  SimulatedHost host;
  auto engine = makeEngine(host, roomy());
  EXPECT_EQ(engine->evaluate(1, busyCpu(), {"old"}).action, Action::kDrain);
  // "old" has drained for 121 s, one past the default grace, and "new" for none. The oldest clock
  // decides for both.
  host.advance(seconds(121));
  // "new" has just begun draining, but the decision covers every running job.
  EXPECT_EQ(engine->evaluate(2, busyCpu(), {"new", "old"}).action, Action::kPause);
}

TEST(EngineDrainTest, PauseAndMigrateDecisionsDoNotStartDrainClocks) {
  SimulatedHost host;
  auto engine = makeEngine(host, roomy());
  client::Policy p = builtInPolicy();
  p.preemption_mode = "migrate";
  engine->updatePolicy(p);
  EXPECT_EQ(engine->evaluate(1, busyCpu(), {"a"}).action, Action::kMigrate);
  // Far beyond any grace period used here, yet the answer stays migrate, because this mode has no
  // drain clock that could run out.
  host.advance(seconds(1000));
  EXPECT_EQ(engine->evaluate(1, busyCpu(), {"a"}).action, Action::kMigrate);

  host.activity.idle_seconds = 1;  // the owner's pause does not go through draining
  EXPECT_EQ(engine->evaluate(1, quietHost(), {"a"}).action, Action::kPause);
  EXPECT_TRUE(engine->drainingSince().empty());
}

TEST(EnginePausedTableTest, MarkIsPausedMarkResumed) {
  SimulatedHost host;
  auto engine = makeEngine(host);
  engine->markPaused("j2");
  engine->markPaused("j1");
  // Marking twice leaves one entry, and the ids come back sorted although "j2" was marked first.
  // Resuming an id that was not marked changes nothing.
  engine->markPaused("j1");
  EXPECT_TRUE(engine->isPaused("j1"));
  EXPECT_FALSE(engine->isPaused("j3"));
  EXPECT_EQ(engine->pausedJobIds(), (std::vector<std::string>{"j1", "j2"}));
  engine->markResumed("j1");
  engine->markResumed("never-seen");
  EXPECT_EQ(engine->pausedJobIds(), (std::vector<std::string>{"j2"}));
}

TEST(EnginePausedTableTest, JobsNoLongerRunningAreDroppedBeforeTheResumeRule) {
  SimulatedHost host;
  auto engine = makeEngine(host, roomy());
  engine->markPaused("gone");
  engine->markPaused("live");

  // A fresh mark survives one evaluation from a list taken before the job was registered.
  Decision d = engine->evaluate(1, quietHost(), {"live"});
  // Both marks are fresh, so "gone" is kept although it is not in the running list.
  EXPECT_EQ(d.action, Action::kResume);
  EXPECT_EQ(engine->pausedJobIds(), (std::vector<std::string>{"gone", "live"}));

  engine->markResumed("live");
  // At exactly this age a mark missing from the running list is already dropped. "live" was
  // resumed just before, which leaves nothing to resume.
  host.advance(Engine::kRecentPauseKeep);
  // Without the stale entry there is nothing to resume: work is accepted again instead of
  // answering "resume" on every cycle.
  d = engine->evaluate(1, quietHost(), {"live"});
  EXPECT_EQ(d.action, Action::kAccept);
  EXPECT_TRUE(engine->pausedJobIds().empty());
}

TEST(EnginePausedTableTest, RunningPausedJobsStayAcrossEvaluations) {
  SimulatedHost host;
  auto engine = makeEngine(host, roomy());
  engine->markPaused("a");
  // Age alone does not remove a mark: after an hour "a" stays because it is still listed as
  // running. It goes once a later list lacks it.
  host.advance(seconds(3600));
  host.activity.idle_seconds = 1;
  EXPECT_EQ(engine->evaluate(1, quietHost(), {"a", "b"}).action, Action::kPause);
  EXPECT_TRUE(engine->isPaused("a"));
  // Even when an evaluation returns early, a stale entry is gone afterwards.
  EXPECT_EQ(engine->evaluate(1, quietHost(), {"b"}).action, Action::kPause);
  EXPECT_FALSE(engine->isPaused("a"));
}

// Four threads mark, evaluate, change the policy and resume on one engine. The final table shows
// whether an update was lost.
TEST(EngineConcurrencyTest, CallsFromSeveralThreadsAreSerialised) {
  EngineDeps deps;
  // Atomic so that the test's own clock has no data race, however the engine calls it. It is
  // declared before the engine, whose clock refers to it, and so outlives it.
  std::atomic<std::int64_t> ticks{0};
  deps.clock = [&ticks] {
    // Each reading is one second later than the last, while the time of day stays at noon.
    return ClockReading{std::chrono::steady_clock::time_point(seconds(ticks++)), 12 * 60};
  };
  deps.sample_activity = [] { return testing::ownerAway(); };
  deps.compute_shareable = [](client::Snapshot s, const client::Policy&, bool) {
    s.shareable_gpu_util_pct = 60;
    s.shareable_ram_mb = 16384;
    return s;
  };
  deps.default_policy = builtInPolicy();
  Engine engine(roomy(), std::move(deps));

  constexpr int kThreads = 4;
  constexpr int kRounds = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&engine, t] {
      const std::string id = "job-" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        engine.markPaused(id);
        (void)engine.evaluate(kThreads, busyCpu(), {"job-0", "job-1", "job-2", "job-3"});
        engine.updatePolicy(builtInPolicy());
        // The last round skips the resume, so every thread leaves its own job marked. All four ids
        // are in each running list, so no evaluation drops them as stale.
        if (i + 1 < kRounds) engine.markResumed(id);
      }
    });
  }
  // All threads must finish before the table is read and before the engine they refer to is
  // destroyed.
  for (auto& th : threads) th.join();
  EXPECT_EQ(engine.pausedJobIds(), (std::vector<std::string>{"job-0", "job-1", "job-2", "job-3"}));
}

}  // namespace
}  // namespace agent::governance
