/*
 * Turns the text that nvidia-smi prints into names, versions, sums and means, without any I/O.
 * Each parser walks its input line by line through one helper, splits a line by commas or white
 * space, and hands single fields to strict number parsers that answer nullopt for anything but a
 * whole valid number. Bad fields then count as 0 or drop their line, so one odd line cannot spoil
 * the rest. Sums are bounded as they grow, which keeps the later divisions and comparisons well
 * defined. No state is kept between calls.
 */
#include "telemetry/gpu_parse.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "core/text.hpp"

namespace agent::telemetry {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Calls fn(line) for every line of text ('\n' separated; a trailing '\r' is left to the
// caller's trim).
template <typename Fn>
void forEachLine(std::string_view text, Fn fn) {
  // A text that ends in '\n' gives no extra empty line, since the loop stops once nothing is left.
  // A return inside fn only ends the current line, so a caller that wants to stop early needs a
  // flag of its own.
  while (!text.empty()) {
    auto nl = text.find('\n');
    fn(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return core::toLowerAscii(a) == core::toLowerAscii(b);
}

// A memory figure in MiB: a non-negative integer, else 0 (unparsable or nonsense).
std::int64_t memoryMiB(std::string_view text) {
  // A field such as " 24564" is trimmed first because parseIntText rejects white space.
  const auto v = parseIntText(core::trimSpace(text));
  return v && *v > 0 ? *v : 0;
}

// a + b for non-negative figures, held at the int64 maximum instead of overflowing.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  // Comparing b with max - a cannot overflow while a is non-negative, whereas testing a + b
  // afterwards would already be undefined. With a = max - 1 and b = 5, 5 > 1 holds and the maximum
  // is returned.
  return b > std::numeric_limits<std::int64_t>::max() - a ? std::numeric_limits<std::int64_t>::max()
                                                          : a + b;
}

// a + b held within the finite double range, so that a mean taken from the sum stays finite
// (a figure such as 1e308 on two lines would otherwise make it infinite).
double boundedSum(double a, double b) {
  constexpr double kMax = std::numeric_limits<double>::max();
  // Both inputs are finite, so a + b is at worst infinite and never NaN, and clamp brings an
  // infinity back to the largest finite double.
  return std::clamp(a + b, -kMax, kMax);
}

// The result is a view into the same text. A field made only of colons comes back empty, which
// parseCUDAVersion uses to step over a lone ":".
std::string_view trimColonSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ':' || s.front() == ' ')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ':' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

}  // namespace

// The line a,"b,c",d gives the three fields a, then b,c and then d. With an unclosed quote, the
// remaining commas all stay in the last field.
std::vector<std::string> splitCsv(std::string_view line) {
  std::vector<std::string> fields;
  std::string current;
  bool in_quotes = false;
  for (char c : line) {
    if (c == '"') {
      in_quotes = !in_quotes;
    } else if (c == ',' && !in_quotes) {
      fields.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next field is
      // collected.
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  // Pushing without a test guarantees at least one field, which is why callers may read fields[0]
  // without checking the size.
  fields.push_back(std::move(current));
  return fields;
}

// The fields are views into line and must not outlive the text behind it.
std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isSpace(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !isSpace(line[i])) ++i;
    // Trailing white space leaves i equal to start, and this test keeps that from becoming an
    // empty field.
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// The sign is taken off by hand and the digits are read as unsigned, so that the full negative
// range fits. A second sign, as in "+-5", fails because from_chars accepts no sign for an unsigned
// type.
std::optional<std::int64_t> parseIntText(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, 10);
  // Comparing ptr with the end rejects trailing text, so "12abc" is not read as 12.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    // The magnitude 2^63 has no positive int64 counterpart, so the minimum is returned directly
    // instead of being cast and negated.
    if (magnitude == kMax + 1) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::optional<double> parseFloatText(std::string_view text) {
  // from_chars takes a '-' but not a '+'.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // Without this test "+-5" would lose its '+' and then be read as -5.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto [ptr, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  // from_chars also accepts words such as "inf" and "nan" without an error, so they have to be
  // refused here.
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

GPUStaticQuery parseGPUStaticQuery(std::string_view output) {
  GPUStaticQuery out;
  bool have_driver = false;
  forEachLine(output, [&](std::string_view raw) {
    auto line = core::trimSpace(raw);
    if (line.empty()) return;
    auto fields = splitCsv(line);
    // The name is stored even when it is empty, so the number of names equals the number of
    // non-empty lines, which detectGPUs uses as the GPU count.
    out.names.emplace_back(core::trimSpace(fields[0]));
    if (!have_driver && fields.size() >= 2) {
      out.driver = std::string(core::trimSpace(fields[1]));
      // Set as soon as a line has a second field, even an empty one, so later lines cannot replace
      // the driver.
      have_driver = true;
    }
  });
  return out;
}

// In "| CUDA Version: 12.2 |" the fields are "|", "CUDA", "Version:", "12.2" and "|". Index 2
// matches "version" once its colon is trimmed, index 1 is "CUDA", and the next non-empty field
// gives "12.2".
std::string parseCUDAVersion(std::string_view output) {
  std::string version;
  bool found = false;
  forEachLine(output, [&](std::string_view raw) {
    // The line walk cannot be stopped from here, so the lines after the first hit are skipped one
    // by one.
    if (found) return;
    if (core::toLowerAscii(core::trimSpace(raw)).find("cuda version") == std::string::npos) {
      return;
    }
    auto fields = splitFields(raw);
    // Starting at 1 keeps fields[i - 1] valid, and the upper bound leaves room for at least one
    // field after the pair.
    for (std::size_t i = 1; i + 1 < fields.size(); ++i) {
      if (!equalsIgnoreCase(trimColonSpace(fields[i]), "version")) continue;
      if (!equalsIgnoreCase(fields[i - 1], "cuda")) continue;
      // "CUDA Version : 12.2" puts the colon in a field of its own.
      for (std::size_t j = i + 1; j < fields.size(); ++j) {
        auto value = trimColonSpace(fields[j]);
        if (value.empty()) continue;
        version = std::string(value);
        found = true;
        return;
      }
    }
  });
  return version;
}

// For the lines "50, 1000, 24000, 60" and "[N/A], 3000, 24000, 70" the unreadable figure adds 0
// but its line still divides: utilisation is 50 / 2 = 25, temperature 130 / 2 = 65, used memory
// 4000 and total memory 48000.
std::optional<GPULoad> parseGPUDynamicQuery(std::string_view output) {
  GPULoad load;
  double util_sum = 0;
  double temp_sum = 0;
  forEachLine(output, [&](std::string_view raw) {
    auto fields = splitCsv(core::trimSpace(raw));
    // Also drops blank lines, which splitCsv returns as a single empty field.
    if (fields.size() < 4) return;
    util_sum = boundedSum(util_sum, parseFloatText(core::trimSpace(fields[0])).value_or(0.0));
    load.memory_used_mb = saturatingAdd(load.memory_used_mb, memoryMiB(fields[1]));
    load.memory_total_mb = saturatingAdd(load.memory_total_mb, memoryMiB(fields[2]));
    temp_sum = boundedSum(temp_sum, parseFloatText(core::trimSpace(fields[3])).value_or(0.0));
    ++load.gpus;
  });
  // Besides reporting "no data", this keeps the divisions below from dividing by zero.
  if (load.gpus == 0) return std::nullopt;
  load.utilization = util_sum / load.gpus;
  load.temperature_c = temp_sum / load.gpus;
  return load;
}

// A process listed on several lines contributes each of them, so 70 and 45 add up to 115 and are
// returned as 100.
double parsePmonSmUtil(std::string_view output, const PidSet& pids) {
  double sum = 0;
  forEachLine(output, [&](std::string_view raw) {
    auto line = core::trimSpace(raw);
    if (line.empty() || line.front() == '#') return;
    auto fields = splitFields(line);
    if (fields.size() < 4) return;
    auto pid = parseIntText(fields[1]);
    if (!pid || pids.count(*pid) == 0) return;
    if (fields[3] == "-") return;
    // A negative share is nonsense; the sum of the others may still overflow to infinity.
    if (auto sm = parseFloatText(fields[3]); sm && *sm > 0) sum += *sm;
  });
  // An infinite sum is also greater than 100, so the result is finite in every case.
  return sum > 100 ? 100 : sum;
}

std::int64_t parseComputeAppsMemory(std::string_view output, const PidSet& pids) {
  std::int64_t sum = 0;
  forEachLine(output, [&](std::string_view raw) {
    auto line = core::trimSpace(raw);
    if (line.empty()) return;
    auto fields = splitCsv(line);
    if (fields.size() < 2) return;
    auto pid = parseIntText(core::trimSpace(fields[0]));
    if (!pid || pids.count(*pid) == 0) return;
    // A process with several lines has them all added up. An unreadable memory field arrives here
    // as 0.
    sum = saturatingAdd(sum, memoryMiB(fields[1]));
  });
  return sum;
}

}  // namespace agent::telemetry
