/*
 * Parses memory sizes and cumulative CPU times from proc texts, and turns two CPU readings into a
 * load percentage. A single CPU reading covers the time since boot, so a current load needs an
 * earlier one to subtract.
 */
#include "platform/parse/proc_stat.hpp"

#include <algorithm>
#include <limits>

#include "platform/parse/text_util.hpp"

namespace agent::platform::parse {

using detail::fields;
using detail::lines;
using detail::parseNumber;

namespace {

// "MemTotal:       16318412 kB" -> bytes.
std::optional<std::int64_t> meminfoValue(std::string_view rest) {
  auto parts = fields(rest);
  if (parts.empty()) return std::nullopt;
  auto n = parseNumber<std::int64_t>(parts[0]);
  if (!n || *n < 0) return std::nullopt;
  if (parts.size() >= 2 && parts[1] == "kB") {
    // Checked before multiplying, since signed overflow is undefined; such a value counts as
    // unknown.
    if (*n > std::numeric_limits<std::int64_t>::max() / 1024) return std::nullopt;
    return *n * 1024;
  }
  // Without a kB unit the number is taken as it stands.
  return n;
}

}  // namespace

MemInfo parseMeminfo(std::string_view text) {
  MemInfo info;
  for (auto line : lines(text)) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto key = line.substr(0, colon);
    if (key == "MemTotal") {
      info.total_bytes = meminfoValue(line.substr(colon + 1));
    } else if (key == "MemAvailable") {
      info.available_bytes = meminfoValue(line.substr(colon + 1));
    }
  }
  return info;
}

std::optional<CpuTimes> parseProcStatCpu(std::string_view text) {
  for (auto line : lines(text)) {
    auto parts = fields(line);
    // The exact match picks the aggregate line and passes over per-CPU lines such as cpu0.
    if (parts.empty() || parts[0] != "cpu") continue;
    // user nice system idle iowait irq softirq steal [guest guest_nice]
    if (parts.size() < 5) return std::nullopt;
    std::uint64_t values[8] = {};
    // Columns absent from a shorter line stay 0. The cap at eight leaves out guest times, which
    // the kernel already includes in user and nice.
    std::size_t count = std::min<std::size_t>(parts.size() - 1, 8);
    for (std::size_t i = 0; i < count; ++i) {
      auto v = parseNumber<std::uint64_t>(parts[i + 1]);
      if (!v) return std::nullopt;
      values[i] = *v;
    }
    CpuTimes t;
    for (auto v : values) t.total += v;
    // Waiting for I/O counts as idle. Values 100 0 50 800 50 give total 1000, idle 850 and busy
    // 150.
    std::uint64_t idle = values[3] + values[4];
    t.busy = t.total - idle;
    return t;
  }
  return std::nullopt;
}

double cpuBusyPct(const CpuTimes& previous, const CpuTimes& current) {
  // Equal totals would divide by zero, and counters that went backwards would wrap the unsigned
  // subtraction; both report 0.
  if (current.total <= previous.total || current.busy < previous.busy) return 0;
  double busy = static_cast<double>(current.busy - previous.busy);
  double total = static_cast<double>(current.total - previous.total);
  // From busy 150 of 1000 to busy 200 of 1200 is 50 / 200, or 25 percent.
  return std::clamp(busy / total * 100.0, 0.0, 100.0);
}

}  // namespace agent::platform::parse
