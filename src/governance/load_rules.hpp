#pragma once

#include <string>

#include "client/records.hpp"

namespace agent::governance {

// The host-load tests over a snapshot under a policy. Host-only figures subtract the
// tenants' share. The tests run in a fixed order and the last one that holds names the
// reason, except that low free disk space overrides every other:
//   host-only GPU util > trigger_host_gpu_above              "主机 GPU 占用过高"
//   host CPU util > trigger_host_cpu_above_pct               "主机 CPU 占用过高"
//   host-only RAM % of total > trigger_host_ram_above_pct    "主机内存占用过高"
//   total RAM - host-only RAM < reserved_ram_mb              "可用内存低于预留"
//   host-only VRAM > reserved_vram_mb                        "主机 GPU 显存占用过高"
//   disk read + write > trigger_disk_io_above_mbps           "磁盘 IO 过高"
//   free disk % < trigger_disk_free_below_pct (10 when < 1)  "磁盘剩余空间不足"
// A limit of 0 or less switches its test off (except the free-disk test). Returns the
// reason, or an empty string when no test holds.
std::string hostLoadReason(const client::Snapshot& snapshot, const client::Policy& policy);

}  // namespace agent::governance
