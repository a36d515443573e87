// Linux host facts and live samples from proc/, sys/ and statvfs.

#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "platform/host.hpp"
#include "platform/linux/sysfs_read.hpp"
#include "platform/parse/host_facts.hpp"
#include "platform/parse/io_counters.hpp"
#include "platform/parse/proc_stat.hpp"

namespace agent::platform {

namespace fs = std::filesystem;
using linux_impl::readText;

namespace {

// Values above the signed maximum become that maximum; a bare cast would turn them negative.
std::int64_t clampToInt64(unsigned long long v) {
  constexpr auto kMax = static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(v, kMax));
}

// The product would wrap exactly when b exceeds max / a, so the test divides before multiplying; a
// != 0 guards that division. With a and b both 2^32, max / a is 2^32 - 1, which is below b, and
// the result saturates.
std::int64_t multiplyClamped(unsigned long long a, unsigned long long b) {
  if (a != 0 && b > std::numeric_limits<unsigned long long>::max() / a) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return clampToInt64(a * b);
}

std::pair<std::int64_t, std::int64_t> volumeUsage(const char* path) {
  struct statvfs st {};
  if (::statvfs(path, &st) != 0) return {0, 0};
  // Both block counts are in units of f_frsize. f_bavail leaves out blocks reserved for privileged
  // users, so this is the space an ordinary process can still fill.
  return {multiplyClamped(st.f_blocks, st.f_frsize), multiplyClamped(st.f_bavail, st.f_frsize)};
}

std::string hostName() {
  char buf[256] = {};
  // The last byte is held back and stays zero, because a truncated name need not be terminated by
  // the call.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return std::string(buf);
}

std::string machineArch() {
  struct utsname u {};
  if (::uname(&u) != 0) return "amd64";
  return parse::archFromMachine(u.machine);
}

int logicalCpus() {
  // The library may answer 0 for "unknown"; sysconf is then asked, and 0 is reported if that fails
  // too.
  unsigned n = std::thread::hardware_concurrency();
  if (n > 0) return static_cast<int>(n);
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 0;
}

// Names listed in sys/block, or nullopt when the folder cannot be read (no sysfs mounted).
std::optional<std::set<std::string>> sysBlockNames(const fs::path& root) {
  std::error_code ec;
  fs::directory_iterator it(root / "sys/block", ec);
  // Kept distinct from an empty set: nullopt makes isWholeDisk judge by name, while an empty set
  // would reject all disks.
  if (ec) return std::nullopt;
  std::set<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    names.insert(it->path().filename().string());
  }
  return names;
}

}  // namespace

// Host name, architecture and CPU count come from the running system; RAM alone follows
// options_.root, so a fixture tree changes just that value.
Info HostReader::collect() const {
  Info info;
  info.hostname = hostName();
  info.os = "linux";
  info.arch = machineArch();
  info.cpu_cores = logicalCpus();
  if (auto text = readText(options_.root / "proc/meminfo")) {
    info.ram_bytes = parse::parseMeminfo(*text).total_bytes.value_or(0);
  }
  return info;
}

// Memory and disk space are momentary values, while the rates and CPU load compare with state left
// by the previous call. Each call therefore moves the baseline for the next one, whoever makes it.
LiveMetrics HostReader::collectLive(const Info& info) {
  const fs::path& root = options_.root;
  LiveMetrics m;

  // Memory: used = total - available, both from one read of meminfo.
  parse::MemInfo mem;
  if (auto text = readText(root / "proc/meminfo")) mem = parse::parseMeminfo(*text);
  m.ram_bytes = info.ram_bytes > 0 ? info.ram_bytes : mem.total_bytes.value_or(0);
  // Used memory stays 0 unless both figures were read. They come from the same text, and the floor
  // at 0 covers an available figure above the total.
  if (mem.total_bytes && mem.available_bytes) {
    m.ram_used_bytes = std::max<std::int64_t>(0, *mem.total_bytes - *mem.available_bytes);
  }

  // Rates share one timestamp. A counter file that cannot be read leaves its rate state alone
  // (and reports 0) so that the next good sample is not measured against zeros.
  auto now = options_.steady_now();
  if (auto text = readText(root / "proc/diskstats")) {
    // The block device list is read again for each sample, so the choice of disks follows devices
    // that come and go.
    auto totals = parse::sumWholeDisks(*text, sysBlockNames(root));
    auto rates = disk_rate_.update(totals.first, totals.second, now);
    m.disk_read_mbps = rates.first;
    m.disk_write_mbps = rates.second;
  }
  if (auto text = readText(root / "proc/net/dev")) {
    auto totals = parse::sumNetDev(*text);
    auto rates = net_rate_.update(totals.first, totals.second, now);
    m.net_rx_mbps = rates.first;
    m.net_tx_mbps = rates.second;
  }

  // The root volume stands in for the system drive.
  auto [total, free] = volumeUsage(root.c_str());
  m.disk_total_bytes = total;
  m.disk_free_bytes = free;
  // With 200 GB total and 50 GB free this gives 75. Reserved blocks count as used, and a failed
  // query (total 0) avoids the division.
  m.disk_used_pct =
      total > 0 ? static_cast<double>(total - free) / static_cast<double>(total) * 100.0 : 0.0;

  // The sampler is fed parsed times only; after a failed read the load stays 0 and the earlier
  // baseline is kept.
  if (auto text = readText(root / "proc/stat")) {
    if (auto times = parse::parseProcStatCpu(*text)) m.cpu_util_pct = cpu_.update(*times);
  }
  return m;
}

std::pair<std::int64_t, std::int64_t> platformDiskUsage(const std::string& path) {
  // An embedded NUL would cut the C string short and query a different path.
  if (path.empty() || path.find('\0') != std::string::npos) return {0, 0};
  return volumeUsage(path.c_str());
}

}  // namespace agent::platform
