// Owner-activity sequences over a simulated clock: pause at once when the owner returns,
// resume only after a continuous idle stretch, and no flapping around the idle threshold.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "governance/engine.hpp"
#include "governance/reasons.hpp"
#include "unit/governance/engine_fixture.hpp"

namespace agent::governance {
namespace {

using std::chrono::seconds;
using testing::makeEngine;
using testing::quietHost;
using testing::SimulatedHost;

// One evaluation: its inputs and the expected answer. idle_sec is handed to the engine as it
// stands and is not derived from advance_sec, so a row has to keep the two in step itself. The
// three flags in the rows are locked, battery and full screen, in that order.
struct Step {
  int advance_sec;  // simulated time passing before this evaluation
  std::int64_t idle_sec;
  bool locked = false;
  bool battery = false;
  bool fullscreen = false;
  Action want_action = Action::kAccept;
  std::string want_reason;
};

// The steps run in order against one engine, so a row's expected result depends on the rows before
// it. Inserting or reordering a step shifts the clock and the idle stretch for everything after
// it.
struct Sequence {
  std::string name;
  GovernanceSettings settings;
  std::vector<Step> steps;
};

const std::string kActive = reason::kUserActive;
const std::string kWaiting = reason::kWaitingForOwnerToLeave;
constexpr Action kPause = Action::kPause;
constexpr Action kAccept = Action::kAccept;

// Zero for either time selects the built-in default. Four job slots against the single running job
// leave room, so the job limit does not get in the way of an accept.
GovernanceSettings withIdle(int threshold, int resume_after) {
  GovernanceSettings s;
  s.max_concurrent_jobs = 4;
  s.idle_threshold_sec = threshold;
  s.idle_resume_after_sec = resume_after;
  return s;
}

// The wait is measured on the clock from the first idle evaluation, not from the reported idle
// time: after full screen, 1030 s idle still waits, and the accept comes at 30 + 269 + 1 = 300 s.
// A locked screen skips that wait once idle reaches 60 s. A battery pause has no wait at all, and
// since it replaces the earlier cause, the owner's pause before it no longer holds work back
// either.
std::vector<Sequence> sequences() {
  // In the hovering sequence the clock reads 30, 90 and 150 s at the three idle evaluations, with
  // dips to 175 and 179 between them. Each dip discards the stretch, so it finally counts from
  // 150: at 440 s only 290 s have passed and the pause holds, at 450 s it is 300 and work is
  // accepted. Had the stretch survived from 30, the evaluation at 440 would already have accepted.
  const GovernanceSettings defaults = withIdle(0, 0);  // 180 / 300
  return {
      {"defaults: the resume wait counts from the first idle evaluation",
       defaults,
       {
           {0, 5, false, false, false, kPause, kActive},
           {30, 179, false, false, false, kPause, kActive},   // just under the threshold
           {30, 180, false, false, false, kPause, kWaiting},  // stretch starts now
           {100, 280, false, false, false, kPause, kWaiting},
           {199, 479, false, false, false, kPause, kWaiting},  // 299 s into the stretch
           {1, 480, false, false, false, kAccept, ""},         // 300 s: resumable
           {30, 510, false, false, false, kAccept, ""},
       }},
      {"owner briefly back during the wait: the stretch starts over",
       defaults,
       {
           {0, 5, false, false, false, kPause, kActive},
           {10, 200, false, false, false, kPause, kWaiting},
           {250, 450, false, false, false, kPause, kWaiting},
           {10, 3, false, false, false, kPause, kActive},  // one key press
           {60, 63, false, false, false, kPause, kActive},
           {120, 183, false, false, false, kPause, kWaiting},  // new stretch
           {299, 482, false, false, false, kPause, kWaiting},
           {1, 483, false, false, false, kAccept, ""},
       }},
      {"idle hovering around the threshold never flaps to accept",
       defaults,
       {
           {0, 170, false, false, false, kPause, kActive},
           {30, 181, false, false, false, kPause, kWaiting},
           {30, 175, false, false, false, kPause, kActive},
           {30, 185, false, false, false, kPause, kWaiting},
           {30, 179, false, false, false, kPause, kActive},
           {30, 190, false, false, false, kPause, kWaiting},
           {290, 480, false, false, false, kPause, kWaiting},
           {10, 490, false, false, false, kAccept, ""},
       }},
      {"a locked screen with 60 s idle resumes at once",
       defaults,
       {
           {0, 5, false, false, false, kPause, kActive},
           {20, 30, true, false, false, kPause, kWaiting},  // locked, only 30 s idle
           {40, 70, true, false, false, kAccept, ""},
       }},
      {"locked exactly at 60 s idle",
       defaults,
       {
           {0, 5, false, false, false, kPause, kActive},
           {55, 60, true, false, false, kAccept, ""},
       }},
      {"battery pauses without hysteresis",
       defaults,
       {
           {0, 1000, false, true, false, kPause, reason::kOnBattery},
           {30, 1030, false, true, false, kPause, reason::kOnBattery},
           {30, 1060, false, false, false, kAccept, ""},
       }},
      {"a full-screen pause waits like a user-active pause",
       defaults,
       {
           // The idle stretch starts with the first idle evaluation, full screen or not.
           {0, 1000, false, false, true, kPause, reason::kForegroundFullScreen},
           {30, 1030, false, false, false, kPause, kWaiting},
           {269, 1299, false, false, false, kPause, kWaiting},
           {1, 1300, false, false, false, kAccept, ""},
       }},
      {"battery after a user-active pause replaces its hysteresis",
       defaults,
       {
           {0, 5, false, false, false, kPause, kActive},
           {30, 200, false, true, false, kPause, reason::kOnBattery},
           {30, 230, false, false, false, kAccept, ""},
       }},
      {"custom threshold and resume-after",
       withIdle(60, 120),
       {
           {0, 59, false, false, false, kPause, kActive},
           {30, 60, false, false, false, kPause, kWaiting},
           {119, 179, false, false, false, kPause, kWaiting},
           {1, 180, false, false, false, kAccept, ""},
       }},
  };
}

TEST(EngineHysteresisTest, Sequences) {
  for (const auto& seq : sequences()) {
    SCOPED_TRACE(seq.name);
    // A new host and engine for each sequence, so the pause cause and idle stretch of one cannot
    // carry over into the next.
    SimulatedHost host;
    auto engine = makeEngine(host, seq.settings);
    for (std::size_t i = 0; i < seq.steps.size(); ++i) {
      const Step& st = seq.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      // Time moves before the activity is set, so the evaluation sees both as of the same moment.
      // A first step with 0 evaluates at the host's starting time.
      host.advance(seconds(st.advance_sec));
      host.activity.idle_seconds = st.idle_sec;
      host.activity.screen_locked = st.locked;
      host.activity.on_battery = st.battery;
      host.activity.foreground_fs = st.fullscreen;
      // "j1" is running but is not marked paused here, so the end of a wait shows as accept, not
      // resume.
      const Decision d = engine->evaluate(1, quietHost(), {"j1"});
      EXPECT_EQ(actionName(d.action), actionName(st.want_action));
      EXPECT_EQ(d.reason, st.want_reason);
      EXPECT_EQ(d.accepting_jobs, st.want_action == kAccept);
    }
  }
}

TEST(EngineHysteresisTest, OwnerStateBookkeeping) {
  SimulatedHost host;
  auto engine = makeEngine(host);
  host.activity.idle_seconds = 5;
  (void)engine->evaluate(0, quietHost(), {});
  // This is a copy, so it has to be fetched again after further evaluations.
  OwnerState st = engine->ownerState();
  EXPECT_EQ(st.last_user_active_at, host.now);
  EXPECT_FALSE(st.last_idle_start_at.has_value());
  EXPECT_EQ(st.last_pause_cause, PauseCause::kUserActive);

  const auto active_at = host.now;
  host.advance(seconds(200));
  host.activity.idle_seconds = 200;
  (void)engine->evaluate(0, quietHost(), {});
  // The stretch begins at the time of this evaluation, although the owner's last input was 200 s
  // earlier.
  const auto idle_start = host.now;
  host.advance(seconds(100));
  (void)engine->evaluate(0, quietHost(), {});
  st = engine->ownerState();
  EXPECT_EQ(st.last_user_active_at, active_at);
  EXPECT_EQ(st.last_idle_start_at, idle_start);  // not moved by later idle evaluations
  // The cause outlives the owner's activity, and it is what keeps the resume wait in force, here
  // 100 s into the stretch.
  EXPECT_EQ(st.last_pause_cause, PauseCause::kUserActive);

  // 100 + 200 = 300 s since idle_start, the default wait. The evaluation that ends the pause also
  // clears its cause.
  host.advance(seconds(200));
  (void)engine->evaluate(0, quietHost(), {});
  EXPECT_EQ(engine->ownerState().last_pause_cause, PauseCause::kNone);
}

// The loop the heartbeat runs: pause and mark, wait for the owner to leave, resume and
// forget, then take work again.
TEST(EngineHysteresisTest, PauseResumeRoundTripWithTheCaller) {
  SimulatedHost host;
  GovernanceSettings settings;
  settings.max_concurrent_jobs = 2;
  auto engine = makeEngine(host, settings);
  const std::vector<std::string> running{"j1"};

  // The caller's half of the protocol: it records each pause and resume after the decision, and
  // those marks feed the next evaluation. The isPaused checks keep repeated pause answers from
  // marking a job again.
  auto cycle = [&] {
    const Decision d = engine->evaluate(1, quietHost(), running);
    if (d.action == Action::kPause) {
      for (const auto& id : running) {
        if (!engine->isPaused(id)) engine->markPaused(id);
      }
    } else if (d.action == Action::kResume) {
      for (const auto& id : running) {
        if (engine->isPaused(id)) engine->markResumed(id);
      }
    }
    return d;
  };

  host.activity.idle_seconds = 2;
  EXPECT_EQ(cycle().action, Action::kPause);
  EXPECT_TRUE(engine->isPaused("j1"));

  host.advance(seconds(30));
  // First idle evaluation, at 30 s. Resuming is due 300 s later, so 299 s on it still pauses and
  // one more second ends the wait.
  host.activity.idle_seconds = 200;
  EXPECT_EQ(cycle().action, Action::kPause);
  host.advance(seconds(299));
  EXPECT_EQ(cycle().action, Action::kPause);
  EXPECT_TRUE(engine->isPaused("j1"));

  host.advance(seconds(1));
  Decision d = cycle();
  EXPECT_EQ(d.action, Action::kResume);
  // With a marked job the wait ends in a resume, and new work is held back for that cycle. Only
  // the next cycle, which finds no marks left, accepts.
  EXPECT_FALSE(d.accepting_jobs);
  EXPECT_FALSE(engine->isPaused("j1"));

  host.advance(seconds(30));
  d = cycle();
  EXPECT_EQ(d.action, Action::kAccept);
  EXPECT_TRUE(d.accepting_jobs);
}

}  // namespace
}  // namespace agent::governance
