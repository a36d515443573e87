#pragma once

// Clean-up of a service registration left by an older installation: the `service` command
// line actions, and the refusal to run inside the system's service manager.
//
// Windows: the service OrvaneAgent, through the service control tool sc.exe. Linux: a systemd
// unit named after the agent ("orvane-agent.service"), through systemctl; without systemd or
// without that unit there is nothing to clean up and the actions succeed.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/process.hpp"

namespace agent::app {

inline constexpr const char* kServiceName = "OrvaneAgent";
inline constexpr const char* kSystemdUnit = "orvane-agent.service";
inline constexpr const char* kServiceUnavailableText =
    "Windows 安全系统服务安装尚不可用；请使用当前用户托盘进程";

// Runs one program (argv[0] on PATH, no console window) and returns its combined standard
// output and error in stdout_text. A non-zero exit is not an error. Blocks.
using ServiceCommandRunner =
    std::function<core::Result<core::ProcessResult>(const std::vector<std::string>& argv)>;

// The real runner: core::runProcess with a 60 s time-out and combined output.
ServiceCommandRunner systemServiceRunner();

// The sc.exe command lines, program first:
//   "config" -> sc.exe config OrvaneAgent start= demand   ("start=" and "demand" separate)
//   "query"  -> sc.exe query OrvaneAgent
//   "stop"   -> sc.exe stop OrvaneAgent
//   "delete" -> sc.exe delete OrvaneAgent
enum class ScVerb { kConfigDemand, kQuery, kStop, kDelete };
std::vector<std::string> scCommandLine(ScVerb verb);

// The refusals shared by every platform: "install" and "start" fail with
// kServiceUnavailableText (Errc::kUnsupportedPlatform); an action other than "stop" and
// "uninstall" fails with "unknown service action %q (only stop/uninstall remain available
// for migration cleanup)" (Errc::kInvalidArgument). Success means the action is "stop" or
// "uninstall".
[[nodiscard]] core::Result<void> checkServiceAction(const std::string& action);

// The action with sc.exe:
//   "stop": config demand (failure: "sc config demand: <error>: <output>"); query; when the
//           query failed or its upper-cased output contains "RUNNING": stop (failure:
//           "sc stop: <error>: <output>").
//   "uninstall": stop (result ignored), then delete (failure: "sc delete: <error>: <output>").
// <error> is the start error or "exit status N"; <output> the tool's combined output.
[[nodiscard]] core::Result<void> runScServiceAction(const std::string& action,
                                                    const ServiceCommandRunner& run);

// The action with systemd, the same shape: nothing to do (success) when systemctl is not
// installed or the unit is unknown ("systemctl cat" fails);
//   "stop": disable (failure: "systemctl disable: ..."); is-active; when it failed to run or
//           printed "active": stop (failure: "systemctl stop: ...").
//   "uninstall": stop (result ignored), then disable (failure: "systemctl disable: ...").
// `have_systemctl` tells whether systemctl is installed.
[[nodiscard]] core::Result<void> runSystemdServiceAction(const std::string& action,
                                                         const ServiceCommandRunner& run,
                                                         bool have_systemctl);

// Carries out a service action of the command line on this system (sc.exe on Windows,
// systemd elsewhere).
[[nodiscard]] core::Result<void> runServiceAction(const std::string& action);

// Whether the process was started by the system's service manager. On Windows a process run
// as a service is refused: the line "Windows 安全系统服务安装尚不可用；请使用当前用户托盘进程"
// is logged at error level and the result is an error with that text; a failed detection is
// "detect Windows service context: ...". Never a service elsewhere: the agent is an
// ordinary process there, whoever started it.
struct ServiceContext {
  bool is_service = false;
};
[[nodiscard]] core::Result<ServiceContext> detectServiceContext();

}  // namespace agent::app
