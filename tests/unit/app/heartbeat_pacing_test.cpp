// The heartbeat's pacing and probe list: back-off steps, the ticker, the probe ports.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/heartbeat.hpp"

namespace agent::app {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(HeartbeatBackoff, IntervalThenDoublingCappedAt45Seconds) {
  struct Case {
    nanoseconds current;
    nanoseconds interval;
    nanoseconds next;
  };
  const std::vector<Case> cases = {
      {0s, 30s, 30s},   // first failure: the interval
      {30s, 30s, 45s},  // doubled, capped
      {45s, 30s, 45s},  // stays at the cap
      {0s, 1s, 1s},       {1s, 1s, 2s},   {16s, 1s, 32s},
      {32s, 1s, 45s},     {0s, 60s, 45s},  // an interval above the cap is capped too
      {50ms, 30s, 100ms},                  // doubling does not look at the interval again
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.current.count()) + "ns at interval " +
                 std::to_string(c.interval.count()));
    EXPECT_EQ(nextHeartbeatBackoff(c.current, c.interval), c.next);
  }

  // The sequence of back-offs with the default interval: 30 s, 45 s, 45 s ...
  nanoseconds b{0};
  std::vector<nanoseconds> seen;
  for (int i = 0; i < 4; ++i) seen.push_back(b = nextHeartbeatBackoff(b, 30s));
  EXPECT_EQ(seen, (std::vector<nanoseconds>{30s, 45s, 45s, 45s}));
}

TEST(HeartbeatTicker, KeepsOneTickThatCameDuringACycle) {
  using Clock = HeartbeatTicker::Clock;
  const Clock::time_point t0{std::chrono::hours(5)};
  struct Step {
    Clock::duration cycle_ended;  // since t0
    Clock::duration next_start;   // since t0
  };
  struct Case {
    const char* name;
    Clock::duration interval;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      // Short cycles: one cycle per tick.
      {"quick cycles", 30s, {{1s, 30s}, {31s, 60s}, {61s, 90s}}},
      // The back-off waits of a failing platform (interval 1 s; waits 0, 1, 2, 4 s): the
      // tick that came during a long cycle starts the next at once, so the attempts are
      // 2, 2, 4, ... s apart rather than rounded up to the next tick.
      {"back-off with 1 s interval", 1s, {{0s, 1s}, {2s, 2s}, {4s, 4s}, {8s, 8s}}},
      // With the default interval and the capped back-off a heartbeat goes out every 45 s.
      {"steady 45 s back-off", 30s, {{45s, 45s}, {90s, 90s}, {135s, 135s}, {180s, 180s}}},
      // A cycle ending exactly on a tick starts the next at once, the following one waits.
      {"cycle ends on a tick", 10s, {{10s, 10s}, {11s, 20s}}},
      // Ticks dropped during a long cycle are not made up for later.
      {"dropped ticks", 10s, {{35s, 35s}, {36s, 40s}, {41s, 50s}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeartbeatTicker ticker(t0, c.interval);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      EXPECT_EQ(ticker.nextCycleAt(t0 + c.steps[i].cycle_ended) - t0, c.steps[i].next_start);
    }
  }
}

TEST(HeartbeatTicker, NonPositiveIntervalStillAdvances) {
  using Clock = HeartbeatTicker::Clock;
  const Clock::time_point t0{std::chrono::hours(5)};
  HeartbeatTicker ticker(t0, Clock::duration::zero());
  EXPECT_EQ(ticker.nextCycleAt(t0), t0 + 1ms);
  EXPECT_EQ(ticker.nextCycleAt(t0 + 5ms), t0 + 5ms);
  EXPECT_EQ(ticker.nextCycleAt(t0 + 5ms), t0 + 6ms);
}

TEST(HeartbeatProbePorts, FixedPortsFirstThenPublishedOnceEach) {
  struct Case {
    std::vector<std::string> published;
    std::vector<std::string> probed;
  };
  const std::vector<Case> cases = {
      {{}, {"8000", "11434", "8080"}},
      {{"31000"}, {"8000", "11434", "8080", "31000"}},
      {{"8080", "31000", "8000", "31001", "31000"}, {"8000", "11434", "8080", "31000", "31001"}},
      {{"31002", "31001"}, {"8000", "11434", "8080", "31002", "31001"}},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& p : c.published) trace += p + " ";
    SCOPED_TRACE(trace);
    EXPECT_EQ(probePorts(c.published), c.probed);
  }
}

}  // namespace
}  // namespace agent::app
