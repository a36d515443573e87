// Linux owner activity (logind session hints, power supplies) and the process name list.

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>

#include "platform/host.hpp"
#include "platform/linux/sysfs_read.hpp"
#include "platform/parse/power_supply.hpp"
#include "platform/parse/session_hints.hpp"

namespace agent::platform {

namespace fs = std::filesystem;
using linux_impl::readTrimmed;

namespace {

std::vector<parse::PowerSupply> readPowerSupplies(const fs::path& root) {
  std::vector<parse::PowerSupply> out;
  std::error_code ec;
  fs::directory_iterator it(root / "sys/class/power_supply", ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path dir = it->path();
    out.push_back({readTrimmed(dir / "type"), readTrimmed(dir / "status"),
                   readTrimmed(dir / "scope"), readTrimmed(dir / "online")});
  }
  return out;
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The file name of an executable link target; the kernel appends " (deleted)" to targets
// that were removed or replaced while running.
std::string exeBaseName(const fs::path& link) {
  std::error_code ec;
  fs::path target = fs::read_symlink(link, ec);
  if (ec) return {};
  std::string name = target.filename().string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (name.size() > kDeleted.size() &&
      std::string_view(name).substr(name.size() - kDeleted.size()) == kDeleted) {
    name.resize(name.size() - kDeleted.size());
  }
  return name;
}

}  // namespace

UserActivity HostReader::collectUserActivity() const {
  UserActivity a;
  a.sampled_at = options_.system_now();
  a.idle_seconds = kIdleSecondsUnknown;

  // "auto" is the caller's own session or, when it runs outside one, the user's graphical
  // session. No session, no logind or no loginctl: a headless host, remembered for a while
  // because asking costs a child process on every evaluation.
  const auto now = options_.steady_now();
  bool ask = false;
  {
    std::lock_guard lock(session_mu_);
    ask = now >= session_retry_at_;
  }
  if (ask) {
    std::optional<parse::SessionHints> hints;
    auto out = options_.run_command({"loginctl", "show-session", "auto", "--property=IdleHint",
                                     "--property=IdleSinceHint", "--property=LockedHint"});
    if (out) hints = parse::parseSessionHints(*out);
    {
      std::lock_guard lock(session_mu_);
      session_retry_at_ =
          hints ? std::chrono::steady_clock::time_point::min() : now + kSessionRetryHold;
    }
    if (hints) {
      a.idle_seconds = parse::idleSecondsFromHints(*hints, a.sampled_at, kIdleSecondsUnknown);
      a.screen_locked = hints->locked;
    }
  }

  a.on_battery = parse::isOnBattery(readPowerSupplies(options_.root));
  // No portable way to see another client's window geometry (X11, Wayland, consoles).
  a.foreground_fs = false;
  return a;
}

std::vector<std::string> HostReader::listProcessNames() const {
  std::set<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(options_.root / "proc", ec);
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path dir = it->path();
    if (!allDigits(dir.filename().string())) continue;
    // Processes may end between the listing and these reads; missing files are skipped.
    if (std::string comm = readTrimmed(dir / "comm"); !comm.empty()) names.insert(comm);
    if (std::string exe = exeBaseName(dir / "exe"); !exe.empty()) names.insert(exe);
  }
  return {names.begin(), names.end()};
}

}  // namespace agent::platform
