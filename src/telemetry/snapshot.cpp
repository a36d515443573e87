/*
 * Turns raw host readings into a snapshot and works out how much GPU, RAM and CPU tenants may be
 * offered from it. collectSnapshot only copies and converts units; computeShareable then takes
 * such a snapshot with a policy, for example the one from defaultPolicy, and fills in the
 * shareable fields. For GPU and RAM, the owner's own use is the host figure minus the tenants'
 * figure, so both should describe about the same moment. The functions share no state and do no
 * I/O, so the result depends on the arguments alone.
 */
#include "telemetry/snapshot.hpp"

#include <algorithm>

namespace agent::telemetry {

namespace {

constexpr std::int64_t kMebibyte = 1024 * 1024;
// Free-disk floor (percent) under which tenants get no memory, when the policy sets none.
constexpr double kDefaultDiskFreeFloorPct = 10;

// An unknown disk size (total of 0) counts as fully free, so a missing reading does not take the
// tenants' RAM away. The snapshot's own disk_free_pct reports 0 in that case, which is why
// computeShareable calls this instead of reading that field.
double freeDiskPct(std::int64_t total, std::int64_t free) {
  return total > 0 ? static_cast<double>(free) / static_cast<double>(total) * 100.0 : 100.0;
}

}  // namespace

client::Snapshot collectSnapshot(const platform::LiveMetrics& live, const TenantStats& tenants,
                                 const GpuTotals& gpus, client::SystemTime now) {
  client::Snapshot s;
  s.timestamp = now;
  s.host_gpu_util_pct = gpus.mean_util_pct;
  s.host_gpu_mem_used_mb = gpus.mem_used_mb;
  s.host_gpu_mem_total_mb = gpus.mem_total_mb;
  s.tenant_gpu_util_pct = tenants.gpu_util_pct;
  s.tenant_gpu_mem_used_mb = tenants.gpu_mem_used_mb;
  s.host_cpu_util_pct = live.cpu_util_pct;
  s.host_ram_used_mb = live.ram_used_bytes / kMebibyte;
  s.host_ram_total_mb = live.ram_bytes / kMebibyte;
  s.tenant_ram_used_mb = tenants.ram_used_mb;
  s.disk_read_mbps = live.disk_read_mbps;
  s.disk_write_mbps = live.disk_write_mbps;
  s.disk_total_bytes = live.disk_total_bytes;
  s.disk_free_bytes = live.disk_free_bytes;
  s.disk_used_pct = live.disk_used_pct;
  // Byte counts win over the sampled percentage: 50 GB free of 200 GB gives 25. Without a total,
  // 80 % used gives 20, and with neither reading the field is 0.
  if (live.disk_total_bytes > 0) {
    s.disk_free_pct = static_cast<double>(live.disk_free_bytes) /
                      static_cast<double>(live.disk_total_bytes) * 100.0;
  } else if (live.disk_used_pct > 0) {
    s.disk_free_pct = 100.0 - live.disk_used_pct;
  } else {
    s.disk_free_pct = 0;
  }
  s.net_rx_mbps = live.net_rx_mbps;
  s.net_tx_mbps = live.net_tx_mbps;
  return s;
}

client::Policy defaultPolicy() {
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
  // A trigger or limit of 0 means "off" for the disk rate check in computeShareable, which tests
  // for values above 0.
  p.trigger_disk_io_above_mbps = 0;
  p.trigger_disk_free_below_pct = 10;
  p.reserved_disk_mbps = 0;
  p.max_tenant_disk_mbps = 0;
  p.billing_pause_on_preempt = false;
  p.work_hours_enabled = true;
  p.work_hours_from = "";
  p.work_hours_to = "";
  p.work_hours_extra_reserve_pct = 20;
  p.protected_processes = {};
  return p;
}

client::Snapshot computeShareable(client::Snapshot snap, const client::Policy& policy,
                                  bool in_work_hours, int cpu_count) {
  // Reserves kept for the owner, larger during work hours.
  std::int64_t reserve_ram = policy.reserved_ram_mb;
  double reserve_cpu = policy.reserved_cpu_cores;
  if (in_work_hours && policy.work_hours_enabled) {
    const std::int64_t extra = policy.work_hours_extra_reserve_pct;
    // With the defaults, 8192 MB and 20 % give 8192 + 1638 = 9830 MB, and the CPU reserve grows
    // from 2.0 to 2.4 cores.
    reserve_ram += reserve_ram * extra / 100;  // integer division truncates
    reserve_cpu += static_cast<double>(extra) * reserve_cpu / 100.0;
  }

  // GPU: what is left of the tenant maximum, nothing while the owner's own GPU load or
  // memory passes its limit.
  double gpu = 0;
  // A maximum of 0 offers no GPU at all, whereas a RAM or CPU maximum of 0 below means no cap.
  if (policy.max_tenant_gpu_util_pct > 0) {
    gpu = std::max(0.0,
                   static_cast<double>(policy.max_tenant_gpu_util_pct) - snap.tenant_gpu_util_pct);
  }
  // Host and tenant figures come from different sources, so the tenants' can be the larger one;
  // clamping keeps the owner's share from going negative.
  const double host_gpu = std::max(0.0, snap.host_gpu_util_pct - snap.tenant_gpu_util_pct);
  if (policy.trigger_host_gpu_above > 0 &&
      host_gpu > static_cast<double>(policy.trigger_host_gpu_above)) {
    gpu = 0;
  }
  const std::int64_t host_vram =
      std::max<std::int64_t>(0, snap.host_gpu_mem_used_mb - snap.tenant_gpu_mem_used_mb);
  if (policy.reserved_vram_mb > 0 && host_vram > policy.reserved_vram_mb) gpu = 0;

  // RAM: total minus the owner's own use minus the reserve.
  const std::int64_t host_ram =
      std::max<std::int64_t>(0, snap.host_ram_used_mb - snap.tenant_ram_used_mb);
  // The tenants' present use is not taken off, so this is the total they may hold, unlike the GPU
  // figure, which is what remains. With 65536 MB in total, 30000 used, 10000 of it by tenants, and
  // 8192 reserved, it is 37344.
  std::int64_t ram = std::max<std::int64_t>(0, snap.host_ram_total_mb - host_ram - reserve_ram);
  if (snap.host_ram_total_mb > 0 && policy.trigger_host_ram_above_pct > 0 &&
      static_cast<double>(host_ram) / static_cast<double>(snap.host_ram_total_mb) * 100.0 >
          static_cast<double>(policy.trigger_host_ram_above_pct)) {
    ram = 0;
  }
  if (policy.reserved_disk_mbps > 0 &&
      snap.disk_read_mbps + snap.disk_write_mbps > policy.reserved_disk_mbps) {
    ram = 0;
  }
  // A floor of 0 or less falls back to the default, so a policy cannot switch this check off that
  // way.
  const double disk_floor = policy.trigger_disk_free_below_pct > 0
                                ? static_cast<double>(policy.trigger_disk_free_below_pct)
                                : kDefaultDiskFreeFloorPct;
  if (freeDiskPct(snap.disk_total_bytes, snap.disk_free_bytes) < disk_floor) ram = 0;
  // The cap comes last and only lowers the value, so RAM set to 0 above stays 0.
  if (policy.max_tenant_ram_mb > 0 && policy.max_tenant_ram_mb < ram) {
    ram = policy.max_tenant_ram_mb;
  }

  // CPU: logical CPUs minus the reserve minus the host's current load.
  const double n = static_cast<double>(cpu_count);
  // The load here includes the tenants' own. With 16 CPUs, 2 reserved and 25 % load, 16 - 2 - 4
  // leaves 10 cores, which a cap of 4 then cuts to 4.
  double cpu = std::max(0.0, n - reserve_cpu - snap.host_cpu_util_pct / 100.0 * n);
  if (policy.trigger_host_cpu_above_pct > 0 &&
      snap.host_cpu_util_pct > static_cast<double>(policy.trigger_host_cpu_above_pct)) {
    cpu = 0;
  }
  if (policy.max_tenant_cpu_cores > 0 && cpu > policy.max_tenant_cpu_cores) {
    cpu = policy.max_tenant_cpu_cores;
  }

  snap.shareable_gpu_util_pct = gpu;
  snap.shareable_ram_mb = ram;
  snap.shareable_cpu_cores = cpu;
  return snap;
}

}  // namespace agent::telemetry
