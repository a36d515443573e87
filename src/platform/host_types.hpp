#pragma once

// Records produced by the host collectors. Shared by telemetry, governance and the agent spine.

#include <chrono>
#include <cstdint>
#include <string>

namespace agent::platform {

// Static host facts, sampled once at start.
struct Info {
  std::string hostname;        // empty when the lookup fails
  std::string os;              // "linux" on Linux, "windows" on Windows
  std::string arch;            // "amd64" on x86-64
  int cpu_cores = 0;           // logical CPUs seen at process start
  std::int64_t ram_bytes = 0;  // total physical memory, 0 when unknown
};

// One live sample. Rates are bytes per second / 1,048,576.
struct LiveMetrics {
  double cpu_util_pct = 0;
  std::int64_t ram_used_bytes = 0;
  std::int64_t ram_bytes = 0;
  double disk_read_mbps = 0;
  double disk_write_mbps = 0;
  std::int64_t disk_total_bytes = 0;
  std::int64_t disk_free_bytes = 0;
  double disk_used_pct = 0;
  double net_rx_mbps = 0;
  double net_tx_mbps = 0;
};

// The owner's activity as seen by the governance engine.
struct UserActivity {
  std::int64_t idle_seconds = 999999;
  bool on_battery = false;
  bool screen_locked = false;
  bool foreground_fs = false;
  std::chrono::system_clock::time_point sampled_at{};
};

}  // namespace agent::platform
