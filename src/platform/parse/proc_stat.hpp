#pragma once

// Pure parsers of /proc/meminfo and the aggregate line of /proc/stat, and the CPU busy-share
// arithmetic shared by every OS implementation.

#include <cstdint>
#include <optional>
#include <string_view>

namespace agent::platform::parse {

struct MemInfo {
  std::optional<std::int64_t> total_bytes;      // MemTotal
  std::optional<std::int64_t> available_bytes;  // MemAvailable
};

// Reads MemTotal and MemAvailable ("kB" values become bytes). Missing or malformed lines
// stay empty.
MemInfo parseMeminfo(std::string_view text);

// Cumulative CPU time in any unit, split into busy and total.
struct CpuTimes {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};

// Reads the aggregate "cpu " line of /proc/stat: total = user + nice + system + idle + iowait
// + irq + softirq + steal (guest time is already part of user and nice), busy = total - idle
// - iowait. Lines with fewer than four values are refused; later values may be absent.
std::optional<CpuTimes> parseProcStatCpu(std::string_view text);

// Busy share in percent (0..100) between two cumulative samples; 0 when no time passed or a
// counter went backwards.
double cpuBusyPct(const CpuTimes& previous, const CpuTimes& current);

}  // namespace agent::platform::parse
