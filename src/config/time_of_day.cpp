/*
 * Splits the trimmed text at its single colon, checks each half as a decimal integer in its range
 * and combines them into minutes.
 */
#include "config/time_of_day.hpp"

#include <charconv>
#include <optional>

#include "core/text.hpp"

namespace agent::config {
namespace {

// A decimal integer with an optional sign and nothing else; nullopt otherwise.
std::optional<int> parseDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    // from_chars accepts no leading plus, so the sign is taken off first.
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The end check rejects trailing text such as "5x"; ec reports values too large for int.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return negative ? -value : value;
}

}  // namespace

core::Result<int> parseTimeOfDay(std::string_view text) {
  const std::string_view t = core::trimSpace(text);
  const std::size_t colon = t.find(':');
  if (colon == std::string_view::npos || t.find(':', colon + 1) != std::string_view::npos) {
    return core::failf(core::Errc::kInvalidArgument, "invalid time {}, expected HH:MM",
                       core::quote(t));
  }
  const auto hour = parseDecimal(t.substr(0, colon));
  if (!hour || *hour < 0 || *hour > 23) {
    return core::failf(core::Errc::kInvalidArgument, "invalid hour in {}", core::quote(t));
  }
  const auto minute = parseDecimal(t.substr(colon + 1));
  if (!minute || *minute < 0 || *minute > 59) {
    return core::failf(core::Errc::kInvalidArgument, "invalid minute in {}", core::quote(t));
  }
  // Both ranges hold by now, so "08:30" gives 8 * 60 + 30 = 510 and the largest result is 1439.
  return *hour * 60 + *minute;
}

}  // namespace agent::config
