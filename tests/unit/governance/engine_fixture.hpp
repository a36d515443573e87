#pragma once

// A governance engine wired to a simulated clock, a scripted owner and a scripted process
// list, with a shareable-capacity stand-in that records what the engine asked of it.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "governance/engine.hpp"

namespace agent::governance::testing {

// The built-in sharing policy of the agent, as the telemetry layer defines it.
inline client::Policy builtInPolicy() {
  client::Policy p;
  p.reserved_gpu_util_pct = 30;
  p.reserved_vram_mb = 4096;
  p.reserved_cpu_cores = 2.0;
  p.reserved_ram_mb = 8192;
  p.max_tenant_gpu_util_pct = 60;
  p.max_tenant_cpu_cores = 4.0;
  p.max_tenant_ram_mb = 16384;
  p.preemption_mode = "graceful";
  p.grace_period_sec = 120;
  p.trigger_host_gpu_above = 40;
  p.trigger_host_ram_above_pct = 85;
  p.trigger_host_cpu_above_pct = 90;
  p.trigger_disk_io_above_mbps = 0;
  p.trigger_disk_free_below_pct = 10;
  p.work_hours_enabled = true;
  p.work_hours_extra_reserve_pct = 20;
  return p;
}

// A quiet host: 32 GiB of RAM with 4 GiB used, idle CPU and GPU, a half-empty disk.
inline client::Snapshot quietHost() {
  client::Snapshot s;
  s.host_ram_total_mb = 32768;
  s.host_ram_used_mb = 4096;
  s.host_cpu_util_pct = 5;
  s.host_gpu_util_pct = 0;
  s.host_gpu_mem_total_mb = 24576;
  s.host_gpu_mem_used_mb = 500;
  s.disk_total_bytes = 1000LL * 1024 * 1024 * 1024;
  s.disk_free_bytes = 500LL * 1024 * 1024 * 1024;
  return s;
}

// The owner away from an unlocked PC on mains power.
inline platform::UserActivity ownerAway(std::int64_t idle_seconds = 100000) {
  platform::UserActivity a;
  a.idle_seconds = idle_seconds;
  return a;
}

inline platform::UserActivity ownerTyping() { return ownerAway(5); }

struct SimulatedHost {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  int minute_of_day = 20 * 60;  // 20:00, outside the default work hours
  platform::UserActivity activity = ownerAway();
  std::vector<std::string> processes{"explorer.exe"};
  int process_listings = 0;
  // What computeShareable reports; ample by default.
  double shareable_gpu = 60;
  std::int64_t shareable_ram = 16384;
  // What the engine passed to computeShareable last.
  std::optional<client::Policy> seen_policy;
  std::optional<bool> seen_work_hours;

  void advance(std::chrono::seconds d) { now += d; }
};

// Wires an engine to a SimulatedHost (which must outlive it).
inline std::unique_ptr<Engine> makeEngine(SimulatedHost& host, GovernanceSettings settings = {}) {
  EngineDeps deps;
  deps.clock = [&host] { return ClockReading{host.now, host.minute_of_day}; };
  deps.sample_activity = [&host] { return host.activity; };
  deps.list_processes = [&host] {
    ++host.process_listings;
    return host.processes;
  };
  deps.compute_shareable = [&host](client::Snapshot s, const client::Policy& policy,
                                   bool work_hours) {
    host.seen_policy = policy;
    host.seen_work_hours = work_hours;
    s.shareable_gpu_util_pct = host.shareable_gpu;
    s.shareable_ram_mb = host.shareable_ram;
    s.shareable_cpu_cores = 4;
    return s;
  };
  deps.default_policy = builtInPolicy();
  return std::make_unique<Engine>(std::move(settings), std::move(deps));
}

}  // namespace agent::governance::testing
