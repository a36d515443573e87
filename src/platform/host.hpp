#pragma once

// Host resource collectors: static host facts, live samples of CPU, memory, disk and network,
// the owner's activity, and the names of running processes.
//
// Every collector is a plain call that never fails: when the OS does not answer it yields 0
// (or the stated fallback). The Linux implementation reads proc/ and sys/ below a root
// directory ("/" normally, a fixture tree in tests); the Windows one calls the Win32 API.
// The process-wide functions at the end share one HostReader, so the rate and CPU state is
// shared by every caller (heartbeat and job poller alike).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "platform/host_types.hpp"
#include "platform/rate.hpp"

namespace agent::platform {

// Idle time reported when the owner's input cannot be observed (no session, headless host).
inline constexpr std::int64_t kIdleSecondsUnknown = 999999;

// How long the Linux reader trusts "no readable login session" before asking logind again.
// Without logind every ask starts a loginctl that fails; a session that appears later is seen
// within this time.
inline constexpr std::chrono::seconds kSessionRetryHold{60};

// Runs a program (argv[0] looked up on PATH) and returns its standard output when it exits
// with status 0; an error when it cannot start, fails or times out. Blocking.
using CommandRunner =
    std::function<core::Result<std::string>(const std::vector<std::string>& argv)>;

// The default CommandRunner: core::runProcess with a 5 s time-out.
core::Result<std::string> runCommand(const std::vector<std::string>& argv);

struct HostReaderOptions {
  // Linux: the directory holding proc/ and sys/, and the volume whose space is reported.
  // Ignored on Windows (volume C: is reported there).
  std::filesystem::path root = "/";
  // Clock of the rate samples; steady_clock::now when empty.
  std::function<std::chrono::steady_clock::time_point()> steady_now;
  // Clock of UserActivity::sampled_at and of idle times; system_clock::now when empty.
  std::function<std::chrono::system_clock::time_point()> system_now;
  // Runs loginctl (Linux) or tasklist (Windows); runCommand when empty.
  CommandRunner run_command;
};

// The collectors with their sampling state. Thread-safe: every method may be called from
// several threads at once. collectUserActivity and listProcessNames may start a child
// process and read many files; call them from a blocking-work thread, not an io thread.
class HostReader {
 public:
  explicit HostReader(HostReaderOptions options = {});
  HostReader(const HostReader&) = delete;
  HostReader& operator=(const HostReader&) = delete;

  // Static facts: host name, OS ("linux" / "windows"), architecture, logical CPUs, RAM.
  [[nodiscard]] Info collect() const;

  // One live sample. Total RAM is taken from `info` (re-read when it is 0). The four rates
  // cover the time since the previous sample by this reader; the first sample reports 0.
  [[nodiscard]] LiveMetrics collectLive(const Info& info);

  // The owner's activity. On Linux: idle time and lock state from the logind session
  // ("auto": the caller's session or the user's graphical one), battery from
  // sys/class/power_supply; full screen is not observable and reported false. Without a
  // session: idle kIdleSecondsUnknown, not locked. A session that could not be read is not
  // asked for again before kSessionRetryHold has passed on the steady clock.
  [[nodiscard]] UserActivity collectUserActivity() const;

  // Names of the running processes, sorted, without duplicates, as the OS spells them. On
  // Linux both the short name (proc/<pid>/comm) and the executable's file name
  // (proc/<pid>/exe) of each process are listed. Empty when the list cannot be read.
  [[nodiscard]] std::vector<std::string> listProcessNames() const;

 private:
  HostReaderOptions options_;
  RateMeter disk_rate_;
  RateMeter net_rate_;
  CpuSampler cpu_;
  // Linux: before this time an unreadable login session is taken as still unreadable.
  mutable std::mutex session_mu_;
  mutable std::chrono::steady_clock::time_point session_retry_at_ =
      std::chrono::steady_clock::time_point::min();
};

// Total bytes and bytes available to the caller of the volume holding `path` (UTF-8);
// (0, 0) when it cannot be queried.
std::pair<std::int64_t, std::int64_t> platformDiskUsage(const std::string& path);

// The process-wide reader used by the functions below.
HostReader& defaultHostReader();

Info collect();
LiveMetrics collectLive(const Info& info);
UserActivity collectUserActivity();
std::vector<std::string> listProcessNames();

}  // namespace agent::platform
