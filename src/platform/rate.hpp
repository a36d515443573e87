#pragma once

// Shared sampling state of the live collectors: byte-counter rates and the CPU busy share.
// Each object guards itself with its own mutex, so the heartbeat and the job poller can
// sample at the same time; a rate always covers the time since the last sample by anyone.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/parse/proc_stat.hpp"

namespace agent::platform {

// Bytes per second to the unit reported in every rate: mebibytes per second.
inline constexpr double kBytesPerSecondToMbps = 9.5367431640625e-7;

// Turns two cumulative byte counters (disk read/write, network received/sent) into rates.
class RateMeter {
 public:
  using Clock = std::chrono::steady_clock;

  struct Rates {
    double first = 0;
    double second = 0;
  };

  // Rates since the previous sample, in mebibytes per second:
  // - the first sample is stored and yields 0, 0;
  // - when no time passed since the previous sample (or the clock went back) it yields 0, 0
  //   and the state is kept;
  // - a counter lower than before (a disk removed, a counter reset) yields 0 for that
  //   direction;
  // every other sample is stored.
  Rates update(std::uint64_t first, std::uint64_t second, Clock::time_point now);

 private:
  std::mutex mu_;
  bool has_sample_ = false;
  std::uint64_t first_ = 0;
  std::uint64_t second_ = 0;
  Clock::time_point time_{};
};

// Keeps the previous cumulative CPU times so that the busy share needs no sleep.
class CpuSampler {
 public:
  // Busy percent since the previous call; 0 on the first call. The sample is stored.
  double update(const parse::CpuTimes& now);

 private:
  std::mutex mu_;
  std::optional<parse::CpuTimes> previous_;
};

}  // namespace agent::platform
