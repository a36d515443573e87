// Windows host facts and live samples from the Win32 API.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/host.hpp"
#include "platform/parse/io_counters.hpp"
#include "platform/parse/proc_stat.hpp"
#include "platform/windows/win_text.hpp"

namespace agent::platform {

namespace {

using windows_impl::toUtf8;
using windows_impl::toWide;

// Physical drives probed for I/O counters (\\.\PhysicalDrive0 .. 15).
constexpr int kMaxPhysicalDrives = 16;
// Interface type of the software loopback (IF_TYPE_SOFTWARE_LOOPBACK).
constexpr DWORD kIfTypeSoftwareLoopback = 24;

std::int64_t toInt64(ULONGLONG v) {
  constexpr auto kMax = static_cast<ULONGLONG>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(v, kMax));
}

std::uint64_t fileTime64(const FILETIME& ft) {
  return (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

std::optional<MEMORYSTATUSEX> memoryStatus() {
  MEMORYSTATUSEX ms{};
  ms.dwLength = sizeof(ms);
  if (!GlobalMemoryStatusEx(&ms)) return std::nullopt;
  return ms;
}

std::string hostName() {
  DWORD size = 0;
  GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);  // asks for the size
  if (size == 0) return {};
  std::wstring buf(size, L'\0');
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf.data(), &size)) return {};
  buf.resize(size);  // on success size excludes the terminating NUL
  return toUtf8(buf);
}

int logicalCpus() {
  unsigned n = std::thread::hardware_concurrency();
  if (n > 0) return static_cast<int>(n);
  SYSTEM_INFO si{};
  GetSystemInfo(&si);
  return static_cast<int>(si.dwNumberOfProcessors);
}

std::optional<parse::CpuTimes> cpuTimes() {
  FILETIME idle{}, kernel{}, user{};
  if (!GetSystemTimes(&idle, &kernel, &user)) return std::nullopt;
  // Kernel time includes the idle time.
  parse::CpuTimes t;
  t.total = fileTime64(kernel) + fileTime64(user);
  std::uint64_t idle_time = fileTime64(idle);
  t.busy = t.total >= idle_time ? t.total - idle_time : 0;
  return t;
}

// Cumulative bytes read and written over the physical drives. Opening a drive with no access
// rights is enough to query its performance counters.
std::optional<parse::IoTotals> diskCounters() {
  parse::IoTotals totals;
  bool any = false;
  for (int i = 0; i < kMaxPhysicalDrives; ++i) {
    std::wstring name = L"\\\\.\\PhysicalDrive" + std::to_wstring(i);
    HANDLE h = CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) continue;
    DISK_PERFORMANCE perf{};
    DWORD returned = 0;
    BOOL ok = DeviceIoControl(h, IOCTL_DISK_PERFORMANCE, nullptr, 0, &perf, sizeof(perf), &returned,
                              nullptr);
    CloseHandle(h);
    if (!ok) continue;
    any = true;
    totals.first += static_cast<std::uint64_t>(std::max<LONGLONG>(0, perf.BytesRead.QuadPart));
    totals.second += static_cast<std::uint64_t>(std::max<LONGLONG>(0, perf.BytesWritten.QuadPart));
  }
  if (!any) return std::nullopt;
  return totals;
}

// The layout of MIB_IFROW and MIB_IFTABLE (ifmib.h). GetIfTable is resolved from
// iphlpapi.dll at run time so that the agent needs only <windows.h>.
struct IfRow {
  WCHAR name[256];
  DWORD index;
  DWORD type;
  DWORD mtu;
  DWORD speed;
  DWORD phys_addr_len;
  BYTE phys_addr[8];
  DWORD admin_status;
  DWORD oper_status;
  DWORD last_change;
  DWORD in_octets;
  DWORD in_ucast_pkts;
  DWORD in_nucast_pkts;
  DWORD in_discards;
  DWORD in_errors;
  DWORD in_unknown_protos;
  DWORD out_octets;
  DWORD out_ucast_pkts;
  DWORD out_nucast_pkts;
  DWORD out_discards;
  DWORD out_errors;
  DWORD out_qlen;
  DWORD descr_len;
  BYTE descr[256];
};
static_assert(sizeof(IfRow) == 860, "MIB_IFROW layout");

struct IfTableHeader {
  DWORD num_entries;
};

using GetIfTableFn = DWORD(WINAPI*)(void* table, ULONG* size, BOOL order);

GetIfTableFn getIfTable() {
  static const GetIfTableFn fn = []() -> GetIfTableFn {
    HMODULE lib = LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (lib == nullptr) return nullptr;
    FARPROC proc = GetProcAddress(lib, "GetIfTable");
    return reinterpret_cast<GetIfTableFn>(reinterpret_cast<void*>(proc));
  }();
  return fn;
}

// Cumulative bytes received and sent over all interfaces but the loopback. The counters are
// 32-bit and wrap at 4 GiB; a wrap shows as a lower counter, which the rate meter reports as
// 0 for that sample.
std::optional<parse::IoTotals> netCounters() {
  GetIfTableFn fn = getIfTable();
  if (fn == nullptr) return std::nullopt;
  std::vector<DWORD> buf;  // DWORD storage keeps the rows aligned
  ULONG size = 0;
  DWORD rc = fn(nullptr, &size, FALSE);
  for (int attempt = 0; attempt < 3 && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    buf.assign((size + sizeof(DWORD) - 1) / sizeof(DWORD) + 1, 0);
    size = static_cast<ULONG>(buf.size() * sizeof(DWORD));
    rc = fn(buf.data(), &size, FALSE);
  }
  if (rc != NO_ERROR || buf.empty()) return std::nullopt;

  const auto* header = reinterpret_cast<const IfTableHeader*>(buf.data());
  const auto* rows = reinterpret_cast<const IfRow*>(buf.data() + 1);
  std::size_t capacity = (buf.size() * sizeof(DWORD) - sizeof(DWORD)) / sizeof(IfRow);
  std::size_t count = std::min<std::size_t>(header->num_entries, capacity);
  parse::IoTotals totals;
  for (std::size_t i = 0; i < count; ++i) {
    if (rows[i].type == kIfTypeSoftwareLoopback) continue;
    totals.first += rows[i].in_octets;
    totals.second += rows[i].out_octets;
  }
  return totals;
}

std::pair<std::int64_t, std::int64_t> volumeUsage(const wchar_t* path) {
  ULARGE_INTEGER available{}, total{};
  if (!GetDiskFreeSpaceExW(path, &available, &total, nullptr)) return {0, 0};
  return {toInt64(total.QuadPart), toInt64(available.QuadPart)};
}

}  // namespace

Info HostReader::collect() const {
  Info info;
  info.hostname = hostName();
  info.os = "windows";
  info.arch = "amd64";
  info.cpu_cores = logicalCpus();
  if (auto ms = memoryStatus()) info.ram_bytes = toInt64(ms->ullTotalPhys);
  return info;
}

LiveMetrics HostReader::collectLive(const Info& info) {
  LiveMetrics m;
  auto ms = memoryStatus();
  m.ram_bytes = info.ram_bytes;
  if (m.ram_bytes == 0 && ms) m.ram_bytes = toInt64(ms->ullTotalPhys);
  if (ms && ms->ullTotalPhys >= ms->ullAvailPhys) {
    m.ram_used_bytes = toInt64(ms->ullTotalPhys - ms->ullAvailPhys);
  }

  // Counters that cannot be read leave the rate state alone and report 0.
  auto now = options_.steady_now();
  if (auto disk = diskCounters()) {
    auto rates = disk_rate_.update(disk->first, disk->second, now);
    m.disk_read_mbps = rates.first;
    m.disk_write_mbps = rates.second;
  }
  if (auto net = netCounters()) {
    auto rates = net_rate_.update(net->first, net->second, now);
    m.net_rx_mbps = rates.first;
    m.net_tx_mbps = rates.second;
  }

  auto [total, free] = volumeUsage(L"C:\\");
  m.disk_total_bytes = total;
  m.disk_free_bytes = free;
  m.disk_used_pct =
      total > 0 ? static_cast<double>(total - free) / static_cast<double>(total) * 100.0 : 0.0;

  if (auto times = cpuTimes()) m.cpu_util_pct = cpu_.update(*times);
  return m;
}

std::pair<std::int64_t, std::int64_t> platformDiskUsage(const std::string& path) {
  auto wide = toWide(path);
  if (!wide) return {0, 0};
  return volumeUsage(wide->c_str());
}

}  // namespace agent::platform
