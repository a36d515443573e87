#pragma once

// Pure parsers of /proc/diskstats and /proc/net/dev, and the rule that picks whole disks.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace agent::platform::parse {

// A pair of cumulative byte counters: read/write for disks, received/sent for networks.
struct IoTotals {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  bool operator==(const IoTotals&) const = default;
};

struct DiskCounters {
  std::string name;
  std::uint64_t read_bytes = 0;   // sectors read x 512
  std::uint64_t write_bytes = 0;  // sectors written x 512
};

// One entry per well-formed line of /proc/diskstats. The kernel counts sectors of 512 bytes
// whatever the device's own sector size.
std::vector<DiskCounters> parseDiskstats(std::string_view text);

// Devices whose I/O is not its own or not on a local disk: loop*, ram*, dm-* (device-mapper,
// duplicates its backing disk), zram*, md* (software RAID, duplicates its members), sr*
// (optical drives).
bool isVirtualDiskName(std::string_view name);

// Name-only guess used when /sys/block cannot be read: sda1, vda2, xvdb3, hdc1 and
// nvme0n1p1, mmcblk0p2 style names are partitions.
bool looksLikePartition(std::string_view name);

// A whole physical disk: listed in /sys/block when that list is known (names with '/' in
// /proc/diskstats appear with '!' in /sys/block; pass them as they appear there), otherwise
// not a partition by name; never a virtual device.
bool isWholeDisk(std::string_view name, const std::optional<std::set<std::string>>& sys_block);

// Sum of read and written bytes over the whole disks of a /proc/diskstats text.
IoTotals sumWholeDisks(std::string_view diskstats,
                       const std::optional<std::set<std::string>>& sys_block);

// Sum of received and sent bytes over every interface of /proc/net/dev except "lo".
IoTotals sumNetDev(std::string_view text);

}  // namespace agent::platform::parse
