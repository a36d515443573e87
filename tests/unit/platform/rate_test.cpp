#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/rate.hpp"

namespace agent::platform {
namespace {

using namespace std::chrono_literals;
using Clock = RateMeter::Clock;

constexpr std::uint64_t kTenMiB = 10'485'760;

TEST(RateMeterTest, SequenceOfSamples) {
  const Clock::time_point t0{100s};
  struct Step {
    const char* name;
    std::uint64_t a;
    std::uint64_t b;
    Clock::time_point at;
    double want_a;
    double want_b;
  };
  const std::vector<Step> steps = {
      {"first sample is stored and reports nothing", 1'000, 2'000, t0, 0, 0},
      {"2 s later, +10 MiB read, +20 MiB written", 1'000 + kTenMiB, 2'000 + 2 * kTenMiB, t0 + 2s,
       5.0, 10.0},
      {"no time passed: nothing, state kept", 9'999'999'999, 9'999'999'999, t0 + 2s, 0, 0},
      {"clock went back: nothing, state kept", 9'999'999'999, 9'999'999'999, t0 + 1s, 0, 0},
      // Measured against the sample of step 2, proving steps 3 and 4 left the state alone.
      {"half a second later, +1 MiB read", 1'000 + kTenMiB + 1'048'576, 2'000 + 2 * kTenMiB,
       t0 + 2500ms, 2.0, 0},
      {"read counter dropped (disk removed)", 500, 2'000 + 2 * kTenMiB + kTenMiB, t0 + 3500ms, 0,
       10.0},
      // The dropped counter was stored: growth is measured from 500.
      {"growth after the drop", 500 + kTenMiB, 2'000 + 3 * kTenMiB, t0 + 4500ms, 10.0, 0},
  };
  RateMeter meter;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    auto r = meter.update(s.a, s.b, s.at);
    EXPECT_DOUBLE_EQ(r.first, s.want_a);
    EXPECT_DOUBLE_EQ(r.second, s.want_b);
  }
}

TEST(RateMeterTest, FactorIsOneMebibytePerSecond) {
  EXPECT_DOUBLE_EQ(kBytesPerSecondToMbps * 1048576.0, 1.0);
  RateMeter meter;
  (void)meter.update(0, 0, Clock::time_point{1s});
  auto r = meter.update(1'048'576, 3 * 1'048'576, Clock::time_point{2s});
  EXPECT_DOUBLE_EQ(r.first, 1.0);
  EXPECT_DOUBLE_EQ(r.second, 3.0);
}

TEST(RateMeterTest, ConcurrentSamplersNeverSeeTornState) {
  // Two samplers race on one meter. Each passes a time and counters that both derive from one
  // shared step, so any rate computed from a consistent previous sample is a multiple of
  // 1 MiB/s and never negative. A data race itself is only certain to show in a
  // ThreadSanitizer build (cmake -DAGENT_TSAN=ON), which this test is meant for.
  RateMeter meter;
  std::atomic<std::uint64_t> step{0};
  std::atomic<bool> bad{false};
  auto worker = [&] {
    for (int i = 0; i < 2000; ++i) {
      std::uint64_t s = ++step;
      auto r =
          meter.update(s * 1'048'576, s * 2'097'152, Clock::time_point{std::chrono::seconds(s)});
      if (r.first < 0 || r.second < 0 || r.second != 2 * r.first) bad = true;
    }
  };
  std::thread a(worker), b(worker);
  a.join();
  b.join();
  EXPECT_FALSE(bad.load());
}

TEST(CpuSamplerTest, FirstCallIsZeroThenShareSincePrevious) {
  CpuSampler cpu;
  EXPECT_EQ(cpu.update({1500, 10000}), 0.0);
  EXPECT_DOUBLE_EQ(cpu.update({2300, 12000}), 40.0);
  EXPECT_DOUBLE_EQ(cpu.update({3300, 13000}), 100.0);
  EXPECT_EQ(cpu.update({0, 10}), 0.0);  // counters reset
  EXPECT_DOUBLE_EQ(cpu.update({5, 20}), 50.0);
}

}  // namespace
}  // namespace agent::platform
