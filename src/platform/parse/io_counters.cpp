/*
 * Turns the kernel's disk and network counter texts into one pair of byte totals each. For disks,
 * lines are parsed first, then filtered to whole physical disks by the sys/block list or, without
 * it, by name, and then summed. Network lines are filtered and summed in one pass. Malformed lines
 * are skipped, and sums stop at the 64-bit maximum.
 */
#include "platform/parse/io_counters.hpp"

#include <algorithm>

#include "platform/parse/text_util.hpp"

namespace agent::platform::parse {

using detail::fields;
using detail::lines;
using detail::parseNumber;
using detail::startsWith;
using detail::trim;

namespace {

constexpr std::uint64_t kSectorBytes = 512;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Counters wrap in the kernel only at 64 bits; saturate instead of overflowing our sums.
std::uint64_t addSaturating(std::uint64_t a, std::uint64_t b) {
  // Unsigned addition wraps, so a sum below an operand reveals overflow: UINT64_MAX + 1 gives 0,
  // which is less than a.
  std::uint64_t sum = a + b;
  return sum < a ? UINT64_MAX : sum;
}

std::uint64_t sectorsToBytes(std::uint64_t sectors) {
  if (sectors > UINT64_MAX / kSectorBytes) return UINT64_MAX;
  return sectors * kSectorBytes;
}

}  // namespace

std::vector<DiskCounters> parseDiskstats(std::string_view text) {
  std::vector<DiskCounters> out;
  for (auto line : lines(text)) {
    // major minor name reads merged sectors_read ms writes merged sectors_written ms ...
    auto parts = fields(line);
    // Three identifying columns plus eleven counters make 14; shorter lines are dropped, which
    // also keeps indexes 5 and 9 in range.
    if (parts.size() < 14) continue;
    auto read = parseNumber<std::uint64_t>(parts[5]);
    auto written = parseNumber<std::uint64_t>(parts[9]);
    if (!read || !written) continue;
    out.push_back({std::string(parts[2]), sectorsToBytes(*read), sectorsToBytes(*written)});
  }
  return out;
}

bool isVirtualDiskName(std::string_view name) {
  for (std::string_view prefix : {"loop", "ram", "dm-", "zram", "md", "sr"}) {
    if (startsWith(name, prefix)) return true;
  }
  return false;
}

bool looksLikePartition(std::string_view name) {
  // A name without a final digit, such as sda, is settled here as not a partition.
  if (name.empty() || !isDigit(name.back())) return false;
  // Strip the trailing number: what is left decides.
  std::size_t end = name.size();
  while (end > 0 && isDigit(name[end - 1])) --end;
  // For nvme0n1p1 the stem is nvme0n1p: a 'p' after a digit, so a partition. For nvme0n1 it is
  // nvme0n, which matches neither rule, so a whole disk.
  std::string_view stem = name.substr(0, end);
  // nvme0n1p1, mmcblk0p1: "<disk ending in a digit>p<number>".
  if (stem.size() >= 2 && stem.back() == 'p' && isDigit(stem[stem.size() - 2])) return true;
  // sda1, hdb2, vdc3, xvda1: letters-only disk names followed by a number.
  for (std::string_view prefix : {"sd", "hd", "vd", "xvd"}) {
    // At least one letter must follow the prefix, and nothing but lower-case letters may.
    if (startsWith(stem, prefix) && stem.size() > prefix.size() &&
        std::all_of(stem.begin() + static_cast<std::ptrdiff_t>(prefix.size()), stem.end(),
                    [](char c) { return c >= 'a' && c <= 'z'; })) {
      return true;
    }
  }
  return false;
}

bool isWholeDisk(std::string_view name, const std::optional<std::set<std::string>>& sys_block) {
  if (name.empty() || isVirtualDiskName(name)) return false;
  if (sys_block) {
    std::string sys_name(name);
    // A directory entry cannot contain '/', so a name like cciss/c0d0 is looked up as cciss!c0d0.
    std::replace(sys_name.begin(), sys_name.end(), '/', '!');
    return sys_block->count(sys_name) > 0;
  }
  return !looksLikePartition(name);
}

IoTotals sumWholeDisks(std::string_view diskstats,
                       const std::optional<std::set<std::string>>& sys_block) {
  IoTotals totals;
  for (const auto& disk : parseDiskstats(diskstats)) {
    // I/O on sda1 is already counted in sda, so adding partitions would count it twice.
    if (!isWholeDisk(disk.name, sys_block)) continue;
    totals.first = addSaturating(totals.first, disk.read_bytes);
    totals.second = addSaturating(totals.second, disk.write_bytes);
  }
  return totals;
}

IoTotals sumNetDev(std::string_view text) {
  IoTotals totals;
  for (auto line : lines(text)) {
    // "  eth0: rx_bytes packets errs drop fifo frame compressed multicast tx_bytes ..."
    auto colon = line.find(':');
    // The two heading lines have no colon and drop out here.
    if (colon == std::string_view::npos) continue;
    auto name = trim(line.substr(0, colon));
    // Loopback traffic never leaves the host, so it is kept out of the totals.
    if (name.empty() || name == "lo") continue;
    auto parts = fields(line.substr(colon + 1));
    // Eight receive columns come first, which puts sent bytes at index 8 and requires nine fields.
    if (parts.size() < 9) continue;
    auto rx = parseNumber<std::uint64_t>(parts[0]);
    auto tx = parseNumber<std::uint64_t>(parts[8]);
    if (!rx || !tx) continue;
    totals.first = addSaturating(totals.first, *rx);
    totals.second = addSaturating(totals.second, *tx);
  }
  return totals;
}

}  // namespace agent::platform::parse
