/*
 * Checks parseTimeOfDay with one table of inputs, each giving either minutes since midnight or an
 * exact error message. Accepted text may have outer whitespace, a plus sign or single digits.
 * Errors fall into three kinds: wrong overall shape, bad hour and bad minute.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/time_of_day.hpp"

namespace agent::config {
namespace {

TEST(ParseTimeOfDayTest, Table) {
  struct Case {
    std::string text;
    int minutes;        // expected result when error is empty
    std::string error;  // expected message
  };
  // Minutes are hour * 60 + minute, so 23:59 gives 23 * 60 + 59 = 1439 and 9:5 gives 545. Shape
  // errors quote the trimmed text, as "  1230  " shows.
  const std::vector<Case> cases = {
      {"00:00", 0, ""},
      {"23:59", 1439, ""},
      {" \t07:05 \n", 425, ""},
      {"9:5", 545, ""},
      {"+7:05", 425, ""},
      {"24:00", 0, "invalid hour in \"24:00\""},
      {"-1:00", 0, "invalid hour in \"-1:00\""},
      {"ab:10", 0, "invalid hour in \"ab:10\""},
      {":10", 0, "invalid hour in \":10\""},
      {" 7:05", 425, ""},
      {"7 :05", 0, "invalid hour in \"7 :05\""},
      {"12:60", 0, "invalid minute in \"12:60\""},
      {"12:", 0, "invalid minute in \"12:\""},
      {"12:5x", 0, "invalid minute in \"12:5x\""},
      {"99999999999:00", 0, "invalid hour in \"99999999999:00\""},
      {"1230", 0, "invalid time \"1230\", expected HH:MM"},
      {"  1230  ", 0, "invalid time \"1230\", expected HH:MM"},
      {"1:2:3", 0, "invalid time \"1:2:3\", expected HH:MM"},
      {"", 0, "invalid time \"\", expected HH:MM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("text=\"" + c.text + "\"");
    const auto r = parseTimeOfDay(c.text);
    // An empty error string marks a row that must parse, so minutes is ignored in failing rows.
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.minutes);
    } else {
      // The streamed *r is evaluated only when the assertion fails, which is when r holds a value.
      ASSERT_FALSE(r) << "parsed as " << *r;
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_EQ(r.error().code(), core::Errc::kInvalidArgument);
    }
  }
}

}  // namespace
}  // namespace agent::config
