#pragma once

#include <chrono>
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

}  // namespace agent::core
