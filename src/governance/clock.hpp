#pragma once

#include <chrono>
#include <functional>

namespace agent::governance {

// One reading of the engine's clock: a monotonic instant for every interval the engine
// measures (idle stretches, drain grace) and the local time of day for work hours and
// availability windows.
struct ClockReading {
  std::chrono::steady_clock::time_point steady{};
  int minute_of_day = 0;  // local hour * 60 + local minute, 0..1439
};

using ClockFn = std::function<ClockReading()>;

// The real clock: steady_clock and the local time zone of the process.
ClockReading readSystemClock();

}  // namespace agent::governance
