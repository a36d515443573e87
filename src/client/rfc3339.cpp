/*
 * Converts between SystemTime and RFC 3339 text with its own calendar arithmetic, using the C
 * library just for the local zone offset. Formatting shifts the instant by the offset, splits it
 * into days and seconds of the day, and turns the days into a date; parsing checks the fields,
 * turns the date into days and subtracts the offset. Both directions count days from 1970-01-01
 * and use floor division, so instants before the epoch work as well.
 */
#include "client/rfc3339.hpp"

#include <ctime>
#include <limits>

#include <fmt/format.h>

namespace agent::client {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

// C++ division truncates toward zero; this rounds down. For a = -1 and b = 86400 it gives -1, the
// day before the epoch, where plain division gives 0. `b` must not be zero.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so January and February belong to the year before and the leap
  // day falls at its end. The month lengths then follow one formula without a leap case.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = floorDiv(y, 400);
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Inverse of daysFromCivil. For z = 0: era 4, doe 135080, yoe 369, doy 306, mp 10, which gives day
// 1 of month 1, and the January correction turns 1969 into 1970.
Civil civilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floorDiv(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return Civil{m <= 2 ? y + 1 : y, m, d};
}

bool isLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, as it indexes the table; parseRfc3339 checks the month before it calls
// this.
unsigned daysInMonth(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads `width` decimal digits at text[pos]; nullopt unless all are digits.
std::optional<unsigned> digits(std::string_view text, std::size_t pos, std::size_t width) {
  if (pos + width > text.size()) return std::nullopt;
  unsigned v = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    if (!isDigit(text[i])) return std::nullopt;
    v = v * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return v;
}

}  // namespace

std::string formatRfc3339Nano(SystemTime t, std::chrono::seconds utc_offset) {
  const std::int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Rounding down keeps `nanos` within 0 to 999999999 before 1970 too: -1 ns becomes second -1
  // plus 999999999 ns.
  const std::int64_t secs = floorDiv(ns, kNanosPerSecond);
  const std::int64_t nanos = ns - secs * kNanosPerSecond;
  const std::int64_t offset = utc_offset.count();
  const std::int64_t local = secs + offset;
  const std::int64_t days = floorDiv(local, kSecondsPerDay);
  const std::int64_t sod = local - days * kSecondsPerDay;
  const Civil c = civilFromDays(days);

  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day,
                                sod / 3600, (sod / 60) % 60, sod % 60);
  if (nanos != 0) {
    // Padding to nine digits keeps the leading zeros that carry the value: 5000000 ns becomes
    // "005000000" and, once the trailing zeros are gone, ".005".
    std::string frac = fmt::format("{:09}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (offset == 0) {
    out += 'Z';
  } else {
    // Whole minutes, truncated toward zero; an offset of under a minute reads "+00:00".
    const std::int64_t zone_minutes = offset / 60;
    const std::int64_t minutes = zone_minutes < 0 ? -zone_minutes : zone_minutes;
    out += fmt::format("{}{:02}:{:02}", zone_minutes < 0 ? '-' : '+', minutes / 60, minutes % 60);
  }
  return out;
}

// Asks for the offset at `t` itself, not at the current time, so daylight saving is right for past
// and future instants. If the conversion fails the offset is 0 and the text ends in "Z".
std::chrono::seconds localUtcOffset(SystemTime t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr) return std::chrono::seconds(0);
  return std::chrono::seconds(tm.tm_gmtoff);
}

std::string formatRfc3339NanoLocal(SystemTime t) { return formatRfc3339Nano(t, localUtcOffset(t)); }

std::optional<SystemTime> parseRfc3339(std::string_view s) {
  // "2006-01-02T15:04:05" is 19 characters.
  if (s.size() < 20) return std::nullopt;
  // The length check above makes these fixed positions, and s[19] further down, valid to read.
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  const auto year = digits(s, 0, 4);
  const auto month = digits(s, 5, 2);
  const auto day = digits(s, 8, 2);
  const auto hour = digits(s, 11, 2);
  const auto minute = digits(s, 14, 2);
  const auto second = digits(s, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // The order matters: the month is checked before daysInMonth uses it. A leap second written as
  // 60 is rejected.
  if (*month < 1 || *month > 12 || *day < 1 || *day > daysInMonth(*year, *month) || *hour > 23 ||
      *minute > 59 || *second > 59) {
    return std::nullopt;
  }

  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (s[pos] == '.') {
    std::size_t n = pos + 1;
    std::int64_t scale = kNanosPerSecond;
    // The first digit after the dot is worth 100000000 ns, so ".5" gives 500000000. Digits past
    // the ninth are consumed but ignored, which truncates the fraction.
    while (n < s.size() && isDigit(s[n])) {
      if (scale > 1) {
        scale /= 10;
        nanos += (s[n] - '0') * scale;
      }
      ++n;
    }
    if (n == pos + 1) return std::nullopt;  // a dot without digits
    pos = n;
  }

  std::int64_t offset = 0;
  const std::string_view zone = s.substr(pos);
  if (zone != "Z") {
    // Accepts the exact form "+05:30". Trailing text, a missing zone and a lower-case "z" all end
    // here as nullopt.
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') {
      return std::nullopt;
    }
    const auto oh = digits(zone, 1, 2);
    const auto om = digits(zone, 4, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    offset = (static_cast<std::int64_t>(*oh) * 60 + *om) * 60;
    if (zone[0] == '-') offset = -offset;
  }

  // The offset is subtracted because the text holds local time: 12:00 at +05:30 (19800 seconds) is
  // 06:30 UTC.
  const std::int64_t secs = daysFromCivil(*year, *month, *day) * kSecondsPerDay +
                            static_cast<std::int64_t>(*hour) * 3600 + *minute * 60 + *second -
                            offset;
  // One second below the limit leaves room for adding `nanos` after the multiplication without
  // overflowing int64.
  constexpr std::int64_t kMaxSecs = std::numeric_limits<std::int64_t>::max() / kNanosPerSecond - 1;
  if (secs > kMaxSecs || secs < -kMaxSecs) return std::nullopt;
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(
      std::chrono::nanoseconds(secs * kNanosPerSecond + nanos)));
}

}  // namespace agent::client
