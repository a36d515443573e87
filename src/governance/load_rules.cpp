/*
 * Reduces a snapshot and a policy to one reason text by first working out the load figures and
 * then running independent tests on them. Each test that holds overwrites the reason before it, so
 * the order of the blocks is the priority order, lowest first.
 */
#include "governance/load_rules.hpp"

#include <algorithm>

#include "governance/reasons.hpp"

namespace agent::governance {

namespace {

constexpr double kDefaultDiskFreeBelowPct = 10;

double asDouble(std::int64_t v) { return static_cast<double>(v); }

}  // namespace

std::string hostLoadReason(const client::Snapshot& s, const client::Policy& p) {
  // Clamped at 0, since a tenant reading can exceed the host reading: 30 minus 35 counts as no
  // host load, not as -5.
  const double host_gpu = std::max(0.0, s.host_gpu_util_pct - s.tenant_gpu_util_pct);
  const std::int64_t host_ram =
      std::max<std::int64_t>(0, s.host_ram_used_mb - s.tenant_ram_used_mb);
  // A total below 1 yields 0% instead of a division by zero. With 16000 MB in total, 12000 used
  // and 4000 of that by tenants, host_ram is 8000 and ram_pct is 50.
  const double ram_pct =
      s.host_ram_total_mb < 1 ? 0.0 : asDouble(host_ram) / asDouble(s.host_ram_total_mb) * 100.0;
  const std::int64_t host_vram =
      std::max<std::int64_t>(0, s.host_gpu_mem_used_mb - s.tenant_gpu_mem_used_mb);
  const double disk_io = s.disk_read_mbps + s.disk_write_mbps;
  // An unknown disk size reads as 100% free, so it does not trip a limit of 100 or less.
  const double free_pct = s.disk_total_bytes < 1
                              ? 100.0
                              : asDouble(s.disk_free_bytes) / asDouble(s.disk_total_bytes) * 100.0;

  std::string why;
  if (p.trigger_host_gpu_above > 0 && host_gpu > asDouble(p.trigger_host_gpu_above)) {
    why = reason::kHostGpuBusy;
  }
  // The CPU figure is compared as it stands, with no tenant share subtracted.
  if (p.trigger_host_cpu_above_pct > 0 &&
      s.host_cpu_util_pct > asDouble(p.trigger_host_cpu_above_pct)) {
    why = reason::kHostCpuBusy;
  }
  if (p.trigger_host_ram_above_pct > 0 && ram_pct > asDouble(p.trigger_host_ram_above_pct)) {
    why = reason::kHostRamBusy;
  }
  if (p.reserved_ram_mb > 0 && s.host_ram_total_mb - host_ram < p.reserved_ram_mb) {
    why = reason::kRamBelowReserve;
  }
  if (p.reserved_vram_mb > 0 && host_vram > p.reserved_vram_mb) {
    why = reason::kHostVramBusy;
  }
  if (p.trigger_disk_io_above_mbps > 0 && disk_io > p.trigger_disk_io_above_mbps) {
    why = reason::kDiskIoHigh;
  }
  const double free_limit = p.trigger_disk_free_below_pct < 1
                                ? kDefaultDiskFreeBelowPct
                                : asDouble(p.trigger_disk_free_below_pct);
  if (free_pct < free_limit) {
    why = reason::kDiskFreeLow;
  }
  return why;
}

}  // namespace agent::governance
