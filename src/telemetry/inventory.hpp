#pragma once

// The host inventory: a slow report of the host's hardware and software (OS, CPU, memory,
// GPUs, disk, public address, Docker) sent to the platform once at start and then every six
// hours, with its own HTTP request carrying the same credentials as the platform client.
//
// The probes never fail: each one degrades to its fallback value ("unknown", 0, empty,
// false). Only the post can fail, and the task logs that and waits for the next tick.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "core/context.hpp"
#include "core/error.hpp"
#include "platform/host_types.hpp"
#include "telemetry/gpu_info.hpp"

namespace boost::asio {
class thread_pool;
}

namespace agent::telemetry {

// Comma-separated list of the IP-echo URLs (blank entries ignored); "off" or "none" switches
// the public address look-up off.
inline constexpr std::string_view kIpEchoUrlsEnv = "ORVANE_IP_ECHO_URLS";
inline constexpr std::string_view kInventoryPath = "/api/agent/host/inventory";
inline constexpr std::chrono::hours kInventoryPeriod{6};
inline constexpr std::chrono::seconds kInventoryRunTimeout{30};
inline constexpr std::chrono::seconds kIpLookupTimeout{5};
inline constexpr std::chrono::seconds kIpRequestTimeout{4};
inline constexpr std::chrono::seconds kDockerProbeTimeout{3};
inline constexpr std::chrono::seconds kInventoryPostTimeout{10};
// Bytes read from an IP-echo answer, and from an error answer of the platform.
inline constexpr std::size_t kIpEchoBodyLimit = 64;
inline constexpr std::size_t kInventoryErrorBodyLimit = 512;

struct InventoryOS {
  std::string type;     // the OS the agent runs on: "linux" here, "windows" there
  std::string version;  // human-readable OS version
  std::string arch;     // "amd64" on x86-64
};

struct InventoryCPU {
  std::string model;
  int cores = 0;    // logical CPUs
  int threads = 0;  // the same count
  double base_ghz = 0;
  double boost_ghz = 0;
};

struct InventoryMemory {
  std::int64_t total_mb = 0;  // total physical memory / 2^20, truncated
};

struct InventoryGPU {
  std::string model;  // trimmed GPU name
  std::int64_t vram_mb = 0;
  std::string driver;
  std::string cuda;
  int pcie_gen = 0;
  int pcie_width = 0;
  double bandwidth_gb = 0;
};

struct InventoryDisk {
  std::int64_t total_gb = 0;      // bytes / 2^30, truncated
  std::int64_t available_gb = 0;  // bytes available to the agent's user / 2^30, truncated
};

struct InventoryNetwork {
  std::string public_ip;  // empty when unknown or the look-up is off
  double egress_mbps = 0;
  std::string region;
  bool connectivity_nat = false;
};

struct InventoryDocker {
  bool installed = false;
  std::string version;  // the engine's (server's) version; empty when it does not answer
  bool gpu_runtime = false;

  bool operator==(const InventoryDocker&) const = default;
};

struct InventoryReport {
  InventoryOS os;
  InventoryCPU cpu;
  InventoryMemory memory;
  std::vector<InventoryGPU> gpus;  // encoded as null when empty
  InventoryDisk disk;
  InventoryNetwork network;
  InventoryDocker docker;
  std::string agent_version;
  std::string reported_at;  // RFC 3339, UTC, whole seconds, "Z"
};

// ---- Encoding -----------------------------------------------------------------------------

// The wire form: every key present, in the order os, cpu, memory, gpus, disk, network,
// docker, agent_version, reported_at (nested objects in their declared order).
boost::json::value inventoryReportToJson(const InventoryReport& report);
std::string encodeInventoryReport(const InventoryReport& report);

// "2024-05-01T18:00:00Z": UTC, fraction dropped.
std::string formatReportedAt(std::chrono::system_clock::time_point t);

// ---- Probes (pure parts) ------------------------------------------------------------------

// PRETTY_NAME of an os-release file (quotes and escapes removed, trimmed); nullopt when the
// key is absent or empty.
std::optional<std::string> osVersionFromOsRelease(std::string_view text);

// The OS version text: PRETTY_NAME of <root>/etc/os-release (then <root>/usr/lib/os-release),
// else "<sysname> <release>" from uname(2) (as `uname -sr` prints it), else "linux".
std::string readOsVersion(const std::filesystem::path& root = "/");

// The value of the first "model name" line of /proc/cpuinfo text, trimmed; "unknown" when
// there is none or it is empty.
std::string cpuModelFromCpuinfo(std::string_view text);
// cpuModelFromCpuinfo of <root>/proc/cpuinfo; "unknown" when it cannot be read.
std::string readCpuModel(const std::filesystem::path& root = "/");

// One entry per detected GPU name (trimmed) with an even share of the total memory; empty
// when no GPU is available.
std::vector<InventoryGPU> inventoryGPUs(const GPUInfo& info);

// Whether the host looks like it sits behind NAT: the address is empty or private
// ("10.", "192.168.", "172.16." .. "172.31."). Carrier-grade NAT (100.64/10) is not counted.
bool connectivityNat(std::string_view public_ip);

// ---- Public address -----------------------------------------------------------------------

// The built-in IP-echo services, tried in this order.
std::vector<std::string> defaultIpEchoUrls();
// The URL list for a value of ORVANE_IP_ECHO_URLS: nullopt or a blank value -> the defaults;
// "off" / "none" (any case) -> empty (look-up off); otherwise the non-blank trimmed entries.
std::vector<std::string> parseIpEchoUrls(const std::optional<std::string>& value);
std::vector<std::string> ipEchoUrlsFromEnv();

// The address in an IP-echo answer: a 2xx status and a body that, trimmed, is an IPv4
// address in dotted-quad form or an IPv6 address (no zone). Anything else (an error page, a
// captive portal's HTML, a blank body) is nullopt.
std::optional<std::string> publicIpFromEcho(int status, std::string_view body);

// Asks each URL in order (each request bounded by request_timeout, the whole look-up by
// overall_timeout and ctx) and returns the first address publicIpFromEcho accepts; only the
// first 64 bytes of a body are read. Empty when urls is empty or no service gave an address.
// Never fails. Runs on the caller's executor.
boost::asio::awaitable<std::string> lookupPublicIP(
    core::Context ctx, std::vector<std::string> urls,
    std::chrono::milliseconds request_timeout = kIpRequestTimeout,
    std::chrono::milliseconds overall_timeout = kIpLookupTimeout);

// ---- Docker -------------------------------------------------------------------------------

// Docker as seen through its command-line program on PATH: not installed without `docker`;
// otherwise the engine version (`docker version --format {{.Server.Version}}`, trimmed) and
// whether `docker info --format {{json .Runtimes}}` lists an "nvidia" runtime. A command
// that fails, exits non-zero or outlives `timeout` gives the empty / false value. Blocking.
InventoryDocker probeDocker(const core::Context& ctx,
                            std::chrono::milliseconds timeout = kDockerProbeTimeout);

// ---- Collection and posting ---------------------------------------------------------------

// The sources of one collection. Every empty function means the real probe; the blocking
// ones run on the blocking-work pool.
struct InventoryProbes {
  std::function<std::string()> os_version;                   // readOsVersion()
  std::function<std::string()> cpu_model;                    // readCpuModel()
  std::function<platform::Info()> host_info;                 // platform::collect()
  std::function<GPUInfo(const core::Context&)> detect_gpus;  // detectGPUs(ctx)
  // (total bytes, bytes available) of the working directory's volume.
  std::function<std::pair<std::int64_t, std::int64_t>()> disk_usage;
  std::function<InventoryDocker(const core::Context&)> docker;  // probeDocker(ctx)
  // nullopt: ipEchoUrlsFromEnv() at each collection; empty: look-up off.
  std::optional<std::vector<std::string>> ip_echo_urls;
  std::chrono::milliseconds ip_request_timeout = kIpRequestTimeout;
  std::chrono::milliseconds ip_lookup_timeout = kIpLookupTimeout;
  std::function<std::chrono::system_clock::time_point()> now;  // system_clock::now
};

// Collects one report. Blocking probes run on `pool`; the coroutine resumes on the caller's
// executor. Never fails; when ctx ends the remaining probes give their fallbacks.
boost::asio::awaitable<InventoryReport> collectInventory(core::Context ctx,
                                                         std::string agent_version,
                                                         boost::asio::thread_pool& pool,
                                                         InventoryProbes probes);
// The same with the real probes.
boost::asio::awaitable<InventoryReport> collectInventory(core::Context ctx,
                                                         std::string agent_version,
                                                         boost::asio::thread_pool& pool);

// POSTs the report as JSON to server_url + "/api/agent/host/inventory" with the host key in
// "X-Host-Key" and "Authorization: Bearer"; 10 s time-out, redirects only within the same
// origin. A status below 400 is success; otherwise Errc::kHttpStatus "http <code>: <at most
// 512 bytes of the body>". Transport failures keep the client's error (URL without query).
// The host key never appears in an error text.
boost::asio::awaitable<core::Result<void>> postInventoryReport(core::Context ctx,
                                                               std::string server_url,
                                                               std::string host_key,
                                                               InventoryReport report);

// ---- The task -----------------------------------------------------------------------------

struct InventoryTaskOptions {
  std::string server_url;  // trailing "/" already removed
  std::string host_key;
  // Empty: core::effectiveVersion() at each run.
  std::string agent_version;
  boost::asio::thread_pool* blocking = nullptr;  // required; outlives the task
  InventoryProbes probes;
  std::chrono::nanoseconds period = kInventoryPeriod;  // non-positive: kInventoryPeriod
  std::chrono::nanoseconds run_timeout = kInventoryRunTimeout;
};

// One run: collect and post within run_timeout. Logs Info "inventory reported" (gpus,
// ram_mb, docker) on success, Warn "inventory report failed" (error) on failure, and returns
// the post's result.
boost::asio::awaitable<core::Result<void>> inventoryRun(core::Context ctx,
                                                        InventoryTaskOptions options);

// One run at once, then one on every tick of `period` (ticks keep their phase; a run that
// overruns skips the missed ticks) until ctx ends.
boost::asio::awaitable<void> inventoryLoop(core::Context ctx, InventoryTaskOptions options);

}  // namespace agent::telemetry
