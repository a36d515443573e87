#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace agent::client {

using SystemTime = std::chrono::system_clock::time_point;

// RFC 3339 text with nanosecond precision, trailing zeros of the fraction trimmed (no fraction
// at all for whole seconds), written in the zone `utc_offset` east of UTC: "Z" for a zero
// offset, otherwise "+hh:mm" / "-hh:mm". Example: "2024-05-01T18:00:00.5+08:00".
[[nodiscard]] std::string formatRfc3339Nano(SystemTime t, std::chrono::seconds utc_offset);

// The same in the local time zone of the process (its offset at `t`).
[[nodiscard]] std::string formatRfc3339NanoLocal(SystemTime t);

// Offset of the local time zone from UTC at `t`.
[[nodiscard]] std::chrono::seconds localUtcOffset(SystemTime t);

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)". Fraction digits beyond the ninth
// are ignored. nullopt when the text is not of this form, a field is out of range, or the
// instant cannot be represented.
[[nodiscard]] std::optional<SystemTime> parseRfc3339(std::string_view text);

}  // namespace agent::client
