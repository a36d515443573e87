#pragma once

// The host's resource picture reported in heartbeats, and how much of it may be offered to
// tenants under a sharing policy.

#include <cstdint>

#include "client/records.hpp"
#include "platform/host_types.hpp"

namespace agent::telemetry {

// The tenants' own use of the host, supplied by the executor.
struct TenantStats {
  double gpu_util_pct = 0;
  std::int64_t gpu_mem_used_mb = 0;
  std::int64_t ram_used_mb = 0;
};

// The host's GPUs taken together: mean utilisation and summed memory. All 0 without GPUs.
struct GpuTotals {
  double mean_util_pct = 0;
  std::int64_t mem_used_mb = 0;
  std::int64_t mem_total_mb = 0;
};

// Merges a live sample, the GPU totals and the tenants' use into a snapshot taken at `now`.
// The shareable fields are 0 and there is no preemption reason.
client::Snapshot collectSnapshot(const platform::LiveMetrics& live, const TenantStats& tenants,
                                 const GpuTotals& gpus, client::SystemTime now);

// The built-in sharing policy, used until the platform sends one with a GPU reserve of at
// least 1 %.
client::Policy defaultPolicy();

// Returns `snap` with the shareable GPU share, RAM and CPU cores set for `policy`; nothing
// else changes. `in_work_hours` adds the policy's extra work-hours reserve (when the policy
// enables work hours); `cpu_count` is the number of logical CPUs seen at start.
client::Snapshot computeShareable(client::Snapshot snap, const client::Policy& policy,
                                  bool in_work_hours, int cpu_count);

}  // namespace agent::telemetry
