#pragma once

#include <string_view>

#include "client/records.hpp"

namespace agent::governance {

inline constexpr int kMinutesPerDay = 24 * 60;
inline constexpr int kDefaultWorkHoursFrom = 9 * 60;  // 09:00
inline constexpr int kDefaultWorkHoursTo = 18 * 60;   // 18:00

// A daily window of local time, both ends inclusive, in minutes since local midnight.
// A window whose end lies before its start runs over midnight.
struct DailyWindow {
  int from = 0;
  int to = 0;

  bool operator==(const DailyWindow&) const = default;
};

// True when minute_of_day (0..1439) lies in the window: from <= cur <= to, or for a window
// over midnight (to < from) cur >= from or cur <= to.
bool inDailyWindow(DailyWindow window, int minute_of_day);

// "HH:MM" to minutes since midnight; text that does not parse counts as 0 (midnight).
int minuteOfDayOrZero(std::string_view text);

// Whether minute_of_day falls in the policy's work hours. False unless work_hours_enabled.
// An unparsable or midnight ("00:00") start means 09:00, such an end 18:00.
bool inWorkHours(const client::Policy& policy, int minute_of_day);

}  // namespace agent::governance
