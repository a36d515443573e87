/*
 * Takes one steady instant for measuring intervals and one local wall-clock minute for daily
 * windows.
 */
#include "governance/clock.hpp"

#include <ctime>

namespace agent::governance {

ClockReading readSystemClock() {
  ClockReading r;
  r.steady = std::chrono::steady_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  // 13:30 gives 13 * 60 + 30 = 810; if the conversion fails, the minute stays 0, which reads as
  // midnight.
  if (localtime_r(&secs, &local) != nullptr) {
    r.minute_of_day = local.tm_hour * 60 + local.tm_min;
  }
  return r;
}

}  // namespace agent::governance
