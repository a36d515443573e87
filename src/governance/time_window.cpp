/*
 * Works on minutes since midnight: clock texts are parsed to minutes, defaults are filled in for
 * work hours, and one shared test decides whether a minute lies in the window.
 */
#include "governance/time_window.hpp"

#include "config/time_of_day.hpp"

namespace agent::governance {

bool inDailyWindow(DailyWindow window, int minute_of_day) {
  if (window.to < window.from) {
    // For 1320 to 360 (22:00 to 06:00), minute 1380 passes the first half, 300 passes the second
    // and 720 passes neither.
    return minute_of_day >= window.from || minute_of_day <= window.to;
  }
  // Equal ends land here and cover that single minute.
  return window.from <= minute_of_day && minute_of_day <= window.to;
}

int minuteOfDayOrZero(std::string_view text) {
  auto parsed = config::parseTimeOfDay(text);
  return parsed ? *parsed : 0;
}

bool inWorkHours(const client::Policy& policy, int minute_of_day) {
  if (!policy.work_hours_enabled) return false;
  int from = minuteOfDayOrZero(policy.work_hours_from);
  int to = minuteOfDayOrZero(policy.work_hours_to);
  if (from == 0) from = kDefaultWorkHoursFrom;
  if (to == 0) to = kDefaultWorkHoursTo;
  return inDailyWindow(DailyWindow{from, to}, minute_of_day);
}

}  // namespace agent::governance
