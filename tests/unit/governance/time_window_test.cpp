/*
 * Checks the minute-of-day arithmetic behind daily windows and work hours. Clock text is turned
 * into minutes since midnight, a minute is tested against a window, and the work-hours check
 * combines both with its own defaults. Both ends of a window belong to it, and a start later than
 * the end means the window runs over midnight.
 */
#include "governance/time_window.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace agent::governance {
namespace {

constexpr int hm(int h, int m) { return h * 60 + m; }

TEST(DailyWindowTest, InclusiveEndsAndMidnight) {
  struct Case {
    DailyWindow window;
    int minute;
    bool inside;
  };
  // From 1320 to 360, so a minute is inside when it is at or after the start or at or before the
  // end: 1439 and 0 are in, 361 is out.
  const DailyWindow night{hm(22, 0), hm(6, 0)};
  const DailyWindow day{hm(9, 0), hm(18, 0)};
  const std::vector<Case> cases = {
      {night, hm(23, 59), true},
      {night, hm(0, 0), true},
      {night, hm(6, 0), true},
      {night, hm(6, 1), false},
      {night, hm(21, 59), false},
      {night, hm(22, 0), true},
      {night, hm(23, 30), true},
      {night, hm(5, 59), true},
      {night, hm(12, 0), false},
      {day, hm(8, 59), false},
      {day, hm(9, 0), true},
      {day, hm(18, 0), true},
      {day, hm(18, 1), false},
      {{hm(7, 5), hm(7, 5)}, hm(7, 5), true},
      {{hm(7, 5), hm(7, 5)}, hm(7, 6), false},
      {{0, hm(23, 59)}, 0, true},
      {{0, hm(23, 59)}, hm(23, 59), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.window.from) + "-" + std::to_string(c.window.to) + " at " +
                 std::to_string(c.minute));
    EXPECT_EQ(inDailyWindow(c.window, c.minute), c.inside);
  }
}

TEST(DailyWindowTest, MinuteOfDayOrZero) {
  EXPECT_EQ(minuteOfDayOrZero("22:00"), hm(22, 0));
  EXPECT_EQ(minuteOfDayOrZero(" 07:05 "), hm(7, 5));
  EXPECT_EQ(minuteOfDayOrZero("9:5"), hm(9, 5));
  // 24:00 is rejected, not wrapped. The result 0 cannot be told apart from a real midnight.
  EXPECT_EQ(minuteOfDayOrZero("24:00"), 0);
  EXPECT_EQ(minuteOfDayOrZero("noon"), 0);
  EXPECT_EQ(minuteOfDayOrZero(""), 0);
}

TEST(WorkHoursTest, DefaultsAndOverMidnight) {
  struct Case {
    std::string name;
    bool enabled;
    std::string from;
    std::string to;
    int minute;
    bool inside;
  };
  // "soon" reads as 0, and a start of 0 becomes 09:00, so 08:00 is outside. An explicit "00:00"
  // meets the same rule, which makes that window 09:00 to 12:00.
  const std::vector<Case> cases = {
      {"disabled", false, "", "", hm(12, 0), false},
      {"empty means 09:00 start", true, "", "", hm(8, 59), false},
      {"empty means 09:00 start, inclusive", true, "", "", hm(9, 0), true},
      {"empty means 18:00 end, inclusive", true, "", "", hm(18, 0), true},
      {"after the default end", true, "", "", hm(18, 1), false},
      {"unparsable start falls back to 09:00", true, "soon", "17:00", hm(8, 0), false},
      {"explicit midnight start also becomes 09:00", true, "00:00", "12:00", hm(8, 0), false},
      {"custom window", true, "07:30", "16:00", hm(7, 30), true},
      {"over midnight, late", true, "22:00", "02:00", hm(23, 0), true},
      {"over midnight, early", true, "22:00", "02:00", hm(1, 59), true},
      {"over midnight, outside", true, "22:00", "02:00", hm(2, 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client::Policy p;
    p.work_hours_enabled = c.enabled;
    p.work_hours_from = c.from;
    p.work_hours_to = c.to;
    EXPECT_EQ(inWorkHours(p, c.minute), c.inside);
  }
}

}  // namespace
}  // namespace agent::governance
