#include "client/rfc3339.hpp"

#include <gtest/gtest.h>

#include "test_util.hpp"

namespace agent::client {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::fromUnixNanos;
using testing::ScopedTimeZone;

TEST(Rfc3339Test, FormatsNanosecondsTrimmedWithOffset) {
  struct Case {
    std::int64_t unix_nanos;
    seconds offset;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0, seconds(0), "1970-01-01T00:00:00Z"},
      {1'700'000'000'000'000'000, seconds(0), "2023-11-14T22:13:20Z"},
      {1'700'000'000'123'456'789, seconds(0), "2023-11-14T22:13:20.123456789Z"},
      {1'700'000'000'500'000'000, hours(8), "2023-11-15T06:13:20.5+08:00"},
      {1'700'000'000'000'100'000, -(hours(5) + minutes(30)), "2023-11-14T16:43:20.0001-05:30"},
      {-1, seconds(0), "1969-12-31T23:59:59.999999999Z"},
      {1'709'208'000'000'000'000, seconds(0), "2024-02-29T12:00:00Z"},
      {951'868'800'000'000'000, -seconds(1), "2000-02-29T23:59:59+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatRfc3339Nano(fromUnixNanos(c.unix_nanos), c.offset), c.want);
  }
}

TEST(Rfc3339Test, LocalFormatUsesTheProcessZone) {
  const SystemTime t = fromUnixNanos(1'700'000'000'250'000'000);
  {
    ScopedTimeZone tz("UTC0");
    EXPECT_EQ(formatRfc3339NanoLocal(t), "2023-11-14T22:13:20.25Z");
  }
  {
    ScopedTimeZone tz("XST-8");  // eight hours east of UTC
    EXPECT_EQ(formatRfc3339NanoLocal(t), "2023-11-15T06:13:20.25+08:00");
  }
  {
    ScopedTimeZone tz("YST3");  // three hours west of UTC
    EXPECT_EQ(formatRfc3339NanoLocal(t), "2023-11-14T19:13:20.25-03:00");
  }
}

TEST(Rfc3339Test, ParsesWithAndWithoutFraction) {
  struct Case {
    std::string text;
    std::int64_t unix_nanos;
  };
  const std::vector<Case> cases = {
      {"2023-11-14T22:13:20Z", 1'700'000'000'000'000'000},
      {"2023-11-15T06:13:20+08:00", 1'700'000'000'000'000'000},
      {"2023-11-14T16:43:20-05:30", 1'700'000'000'000'000'000},
      {"2023-11-14T22:13:20.5Z", 1'700'000'000'500'000'000},
      {"2023-11-14T22:13:20.123456789Z", 1'700'000'000'123'456'789},
      {"2023-11-14T22:13:20.1234567891Z", 1'700'000'000'123'456'789},  // extra digits ignored
      {"1969-12-31T23:59:59.999999999Z", -1},
      {"2024-02-29T12:00:00Z", 1'709'208'000'000'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto t = parseRfc3339(c.text);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(*t, fromUnixNanos(c.unix_nanos));
  }
}

TEST(Rfc3339Test, RefusesMalformedOrOutOfRangeText) {
  for (const char* text : {
           "",
           "2023-11-14",
           "2023-11-14T22:13:20",        // no zone
           "2023-11-14 22:13:20Z",       // space instead of T
           "2023-11-14t22:13:20Z",       // lower-case t
           "2023-11-14T22:13:20z",       // lower-case z
           "2023-11-14T22:13:20.Z",      // dot without digits
           "2023-11-14T22:13:20+0800",   // offset without colon
           "2023-11-14T22:13:20+08",     // short offset
           "2023-11-14T22:13:20+24:00",  // offset hour out of range
           "2023-02-29T00:00:00Z",       // not a leap year
           "2023-13-01T00:00:00Z",
           "2023-00-01T00:00:00Z",
           "2023-11-31T00:00:00Z",
           "2023-11-14T24:00:00Z",
           "2023-11-14T22:60:00Z",
           "2023-11-14T22:13:60Z",
           "2023-11-14T22:13:20Zjunk",
           "+023-11-14T22:13:20Z",
           "9999-12-31T23:59:59Z",  // beyond the nanosecond clock
       }) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parseRfc3339(text).has_value());
  }
}

TEST(Rfc3339Test, FormatThenParseRoundTrips) {
  for (std::int64_t ns :
       {std::int64_t{1}, std::int64_t{1'234'567'890'123'456'789}, std::int64_t{-86'400'000'000'001},
        std::int64_t{4'102'444'800'000'000'000}}) {
    for (seconds offset : {seconds(0), seconds(hours(14)), -seconds(hours(12) + minutes(45))}) {
      const SystemTime t = fromUnixNanos(ns);
      const std::string text = formatRfc3339Nano(t, offset);
      SCOPED_TRACE(text);
      EXPECT_EQ(parseRfc3339(text), t);
    }
  }
}

}  // namespace
}  // namespace agent::client
