#pragma once

#include <string_view>

#include "core/error.hpp"

namespace agent::config {

// Parses "HH:MM" (white space around it ignored, one-digit fields accepted) into minutes
// since local midnight, 0..1439. Errors (Errc::kInvalidArgument): "invalid time %q, expected
// HH:MM" when there are not exactly two ':'-separated fields, "invalid hour in %q" for an
// hour outside 0..23 or not a decimal integer, "invalid minute in %q" likewise for 0..59.
[[nodiscard]] core::Result<int> parseTimeOfDay(std::string_view text);

}  // namespace agent::config
