#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace agent::core {

// Parses a duration string: an optional sign, then one or more decimal numbers (fractions
// allowed) each followed by a unit ns, us (or µs), ms, s, m, h — "30s", "1h30m", "1.5h", "-2m".
// "0" alone is zero. A number without unit is an error ("time: missing unit in duration \"30\"").
// Errors use Errc::kInvalidArgument with texts "time: invalid duration %q",
// "time: missing unit in duration %q", "time: unknown unit %q in duration %q".
[[nodiscard]] Result<std::chrono::nanoseconds> parseDuration(std::string_view text);

// Prints like "2h0m0s", "1m30s", "1.5s", "150ms", "2µs", "0s", "-5s": the largest unit
// first; under one second a single unit (ms, µs, ns) with a fraction as needed.
std::string formatDuration(std::chrono::nanoseconds d);

// Whole seconds as nanoseconds, clamped to the range of std::chrono::nanoseconds (about
// +-292 years) instead of overflowing: a run time of 10^10 s from the network means "no
// practical limit", never undefined behaviour. The result converted back to seconds stays in
// range of a later conversion to nanoseconds.
[[nodiscard]] constexpr std::chrono::nanoseconds saturatingSeconds(std::int64_t seconds) {
  using std::chrono::nanoseconds;
  constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / kNanosPerSecond;
  constexpr std::int64_t kMinSeconds = std::numeric_limits<std::int64_t>::min() / kNanosPerSecond;
  if (seconds > kMaxSeconds) return nanoseconds::max();
  if (seconds < kMinSeconds) return nanoseconds::min();
  return nanoseconds(seconds * kNanosPerSecond);
}

// t + d, clamped to the time point's range instead of overflowing: now + a huge time-out is
// time_point::max(), "never".
template <typename Clock, typename Dur>
[[nodiscard]] constexpr std::chrono::time_point<Clock, Dur> saturatingAdd(
    std::chrono::time_point<Clock, Dur> t, Dur d) {
  using TimePoint = std::chrono::time_point<Clock, Dur>;
  if (d > Dur::zero() && t > TimePoint::max() - d) return TimePoint::max();
  if (d < Dur::zero() && t < TimePoint::min() - d) return TimePoint::min();
  return t + d;
}

}  // namespace agent::core
