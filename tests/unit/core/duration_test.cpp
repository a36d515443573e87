/*
 * Pins down how durations are parsed from and formatted to Go's text form, and how two helpers
 * clamp instead of overflowing. Values are signed 64-bit nanosecond counts, so the tables reach
 * both ends of that range, about 292 years either way. Parser and formatter are first checked
 * apart against fixed values, then chained, so that formatted text must parse back to the same
 * count. The last two tests cover the saturating helpers, which give the nearest end of the range
 * where plain arithmetic would overflow.
 */
#include "core/duration.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace agent::core {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// One further from zero than kMax, so its magnitude does not fit in int64_t and a plain negation
// of it overflows.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// A sign covers the whole text, so "-2m3.4s" is -123.4 s, and units may come in any order, as in
// "10.5s4m", which is 250.5 s. Zero may go without a unit, and digits may be missing on one side
// of the point.
TEST(DurationTest, ParsesValidDurations) {
  struct Case {
    std::string in;
    nanoseconds want;
  };
  // Several rows guard precision. 9007199254740993 is 2^53 + 1, which a double cannot hold. The 19
  // threes of an hour fall about 0.0000001 ns short of 20 minutes, so an exact product cut to
  // whole nanoseconds would be 1 ns too small. The 21-digit fraction is too long for 64 bits but
  // still accepted; it comes to 2988.3725398277 s and loses the part below 1 ns.
  const std::vector<Case> cases = {
      {"0", nanoseconds(0)},
      {"+0", nanoseconds(0)},
      {"-0", nanoseconds(0)},
      {"0s", nanoseconds(0)},
      {"5s", seconds(5)},
      {"30s", seconds(30)},
      {"1478s", seconds(1478)},
      {"-5s", seconds(-5)},
      {"+5s", seconds(5)},
      {"1h30m", minutes(90)},
      {"1.5h", minutes(90)},
      {"-2m", minutes(-2)},
      {"5.0s", seconds(5)},
      {"5.6s", milliseconds(5600)},
      {"5.s", seconds(5)},
      {".5s", milliseconds(500)},
      {"1.004s", milliseconds(1004)},
      {"1.0040s", milliseconds(1004)},
      {"100.00100s", milliseconds(100001)},
      {"10ns", nanoseconds(10)},
      {"11us", microseconds(11)},
      {"12\xC2\xB5s", microseconds(12)},  // micro sign
      {"12\xCE\xBCs", microseconds(12)},  // Greek mu
      {"13ms", milliseconds(13)},
      {"15m", minutes(15)},
      {"16h", hours(16)},
      {"10.5s4m", minutes(4) + milliseconds(10500)},
      {"-2m3.4s", -(minutes(2) + milliseconds(3400))},
      {"1h2m3s4ms5us6ns",
       hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) + nanoseconds(6)},
      {"39h9m14.425s", hours(39) + minutes(9) + milliseconds(14425)},
      {"52763797000ns", nanoseconds(52763797000)},
      {"0.3333333333333333333h", minutes(20)},
      {"9007199254740993ns", nanoseconds((std::int64_t{1} << 53) + 1)},
      {"9223372036854775807ns", nanoseconds(kMax)},
      {"9223372036854775.807us", nanoseconds(kMax)},
      {"9223372036s854ms775us807ns", nanoseconds(kMax)},
      {"-9223372036854775808ns", nanoseconds(kMin)},
      {"-9223372036854775.808us", nanoseconds(kMin)},
      {"-2562047h47m16.854775808s", nanoseconds(kMin)},
      {"0.100000000000000000000h", minutes(6)},
      {"0.830103483285477580700h", minutes(49) + seconds(48) + nanoseconds(372539827)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = parseDuration(c.in);
    // The streamed text is evaluated only when the assertion fails, which is when there is an
    // error to read; the reverse holds for got->count() in the rejecting test.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->count(), c.want.count());
  }
}

TEST(DurationTest, RejectsInvalidDurationsWithGoTexts) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The message quotes the whole input, even if just its end is at fault, as in "1h30". In "5 s"
  // the space counts as part of the unit. 9223372036854775808ns is kMax + 1 and fails, though the
  // same digits with a minus sign are kMin and parse. In "9223372036854ms775us808ns" the parts fit
  // one by one and the sum is 1 ns too large. Bytes outside ASCII come back as \x escapes. The
  // "\xFF" literal is split from "ff" because a hex escape takes in all hex digits that follow.
  const std::vector<Case> cases = {
      {"", R"(time: invalid duration "")"},
      {"30", R"(time: missing unit in duration "30")"},
      {"1h30", R"(time: missing unit in duration "1h30")"},
      {"3x", R"(time: unknown unit "x" in duration "3x")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"5 s", R"(time: unknown unit " s" in duration "5 s")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {" 5s", R"(time: invalid duration " 5s")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"\xFF"
       "ff",
       R"(time: invalid duration "\xffff")"},
      {"\xEF\xBF\xBD", R"(time: invalid duration "\xef\xbf\xbd")"},
      {"9223372036854775810ns", R"(time: invalid duration "9223372036854775810ns")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"9223372036854776us", R"(time: invalid duration "9223372036854776us")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = parseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << got->count();
    EXPECT_EQ(got.error().code(), Errc::kInvalidArgument);
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(DurationTest, FormatsLikeGo) {
  struct Case {
    nanoseconds in;
    std::string want;
  };
  // Below one second the largest unit that gives a whole part of at least 1 is used, so 1100 ns is
  // "1.1" microseconds. From one second up, trailing zeros of the fraction are dropped but lower
  // units stay even at zero, as in "2h0m0s".
  const std::vector<Case> cases = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(100), "100ns"},
      {nanoseconds(1100), "1.1\xC2\xB5s"},
      {nanoseconds(1500), "1.5\xC2\xB5s"},
      {microseconds(2), "2\xC2\xB5s"},
      {microseconds(2200), "2.2ms"},
      {milliseconds(150), "150ms"},
      {milliseconds(3300), "3.3s"},
      {milliseconds(1500), "1.5s"},
      {seconds(-5), "-5s"},
      {nanoseconds(-1), "-1ns"},
      {seconds(90), "1m30s"},
      {minutes(4) + seconds(5), "4m5s"},
      {minutes(4) + milliseconds(5001), "4m5.001s"},
      {hours(5) + minutes(6) + milliseconds(7001), "5h6m7.001s"},
      {minutes(8) + nanoseconds(1), "8m0.000000001s"},
      {hours(2), "2h0m0s"},
      {hours(-2), "-2h0m0s"},
      {nanoseconds(kMax), "2562047h47m16.854775807s"},
      {nanoseconds(kMin), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatDuration(c.in), c.want);
  }
}

TEST(DurationTest, FormatThenParseRoundTrips) {
  const std::vector<nanoseconds> values = {
      nanoseconds(0),
      nanoseconds(7),
      nanoseconds(999),
      nanoseconds(1001),
      microseconds(999999),
      nanoseconds(999999999),
      seconds(1),
      milliseconds(61001),
      hours(1) + nanoseconds(1),
      hours(-3) - seconds(7),
      nanoseconds(kMax),
      nanoseconds(kMin),
      nanoseconds(123456789012345),
  };
  for (auto v : values) {
    SCOPED_TRACE(v.count());
    // The parser has to accept what the formatter writes, including the micro sign: 1001 ns
    // travels as "1.001" microseconds.
    auto parsed = parseDuration(formatDuration(v));
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(parsed->count(), v.count());
  }
}

TEST(DurationTest, SaturatingSecondsClampsToTheNanosecondRange) {
  constexpr std::int64_t kMaxWholeSeconds = kMax / 1'000'000'000;  // 9223372036
  // Integer division rounds toward zero, so this is -9223372036, which still fits when turned into
  // nanoseconds.
  constexpr std::int64_t kMinWholeSeconds = kMin / 1'000'000'000;
  struct Case {
    std::int64_t in;
    nanoseconds want;
  };
  // The whole-second limits convert exactly, 0.854775807 s inside the upper end. One second more
  // gives nanoseconds::max() itself, not the last whole second.
  const std::vector<Case> cases = {
      {0, nanoseconds(0)},
      {1, seconds(1)},
      {-1, seconds(-1)},
      {86'400, hours(24)},
      {kMaxWholeSeconds, seconds(kMaxWholeSeconds)},
      {kMinWholeSeconds, seconds(kMinWholeSeconds)},
      // Past the range: ~9.2e9 s and above saturate.
      {kMaxWholeSeconds + 1, nanoseconds::max()},
      {10'000'000'000, nanoseconds::max()},
      {kMax / 2, nanoseconds::max()},
      {kMax, nanoseconds::max()},
      {kMinWholeSeconds - 1, nanoseconds::min()},
      {kMin, nanoseconds::min()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(saturatingSeconds(c.in), c.want);
    // Kept in whole seconds, the clamped value converts to nanoseconds again without overflow.
    const seconds whole = std::chrono::duration_cast<seconds>(saturatingSeconds(c.in));
    // The cast cuts toward zero, so max() turns back into 9223372036 s, the same bound that
    // std::clamp applies.
    EXPECT_EQ(whole.count(), std::clamp(c.in, kMinWholeSeconds, kMaxWholeSeconds));
    EXPECT_EQ(std::chrono::duration_cast<nanoseconds>(whole), seconds(whole.count()));
  }
  // Signed overflow is an error in a constant expression, so this compiles only if the clamp
  // avoids the overflowing multiplication.
  static_assert(saturatingSeconds(kMax) == nanoseconds::max());
}

TEST(DurationTest, SaturatingAddClampsAtTheEndsOfTheClock) {
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;
  const TimePoint now = Clock::now();
  struct Case {
    TimePoint t;
    Clock::duration d;
    TimePoint want;
  };
  // What counts is the sum, not the size of an operand: max() - 1 s plus 1 s lands on max()
  // exactly, plus 2 s is clamped to it, and min() plus the largest duration is an ordinary -1 ns.
  // The row that adds the largest duration to now needs now to be at or after the clock's epoch,
  // or the sum would stay below max().
  const std::vector<Case> cases = {
      {now, seconds(5), now + seconds(5)},
      {now, -seconds(5), now - seconds(5)},
      {now, Clock::duration::max(), TimePoint::max()},
      {TimePoint::max() - seconds(1), seconds(2), TimePoint::max()},
      {TimePoint::max() - seconds(1), seconds(1), TimePoint::max()},
      {TimePoint::max() - seconds(2), seconds(1), TimePoint::max() - seconds(1)},
      {TimePoint::max(), Clock::duration::max(), TimePoint::max()},
      {TimePoint::min() + seconds(1), -seconds(2), TimePoint::min()},
      {TimePoint(-seconds(1)), Clock::duration::min(), TimePoint::min()},
      {TimePoint::min(), Clock::duration::min(), TimePoint::min()},
      {TimePoint::min(), Clock::duration::max(), TimePoint(nanoseconds(-1))},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Time points have no stream output, so the row index labels a failure.
    SCOPED_TRACE(i);
    EXPECT_EQ(saturatingAdd(cases[i].t, cases[i].d), cases[i].want);
  }
}

}  // namespace
}  // namespace agent::core
