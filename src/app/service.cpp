/*
 * Builds the sc.exe and systemctl command lines that clean up an installed service and runs them
 * through a runner passed in by the caller. Each action first goes through checkServiceAction, so
 * after it the text is either "stop" or "uninstall" and the code tests only for the former. A step
 * whose failure matters ends the action with an error from stepError; the stop before a removal is
 * best effort. The Windows part also works out whether this very process was launched by the
 * service manager, from its session and its parent's image path.
 */
#include "app/service.hpp"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <tlhelp32.h>
#include <windows.h>
#endif

#include <chrono>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"

namespace agent::app {
namespace {

using core::Errc;

// The first test guards the two dereferences, so a result that holds a start error may be passed
// as it is.
bool succeeded(const core::Result<core::ProcessResult>& r) {
  return r && !r->timed_out && r->exit_code == 0;
}

// "<what>: <cause>: <output>", the cause being the start error or the exit status.
core::Error stepError(std::string_view what, const core::Result<core::ProcessResult>& r) {
  // A program that did not start has no output, so the text ends with an empty last part. The
  // start error's code is kept, whereas the failures below become kUnknown.
  if (!r) return core::Error(r.error().code(), fmt::format("{}: {}: ", what, r.error().message()));
  // The time-out is looked at first and hides the exit code. Exit code 5 with the output "denied"
  // during "sc delete" gives "sc delete: exit status 5: denied".
  std::string cause = r->timed_out ? std::string("signal: killed (timeout)")
                                   : fmt::format("exit status {}", r->exit_code);
  return core::Error(Errc::kUnknown, fmt::format("{}: {}: {}", what, cause, r->stdout_text));
}

std::vector<std::string> systemctl(std::string_view verb) {
  return {"systemctl", std::string(verb), kSystemdUnit};
}

}  // namespace

ServiceCommandRunner systemServiceRunner() {
  return [](const std::vector<std::string>& argv) {
    core::ProcessOptions opts;
    opts.timeout = std::chrono::seconds(60);
    // The tools' error messages must land in stdout_text, because stepError quotes nothing else.
    opts.merge_stderr = true;
    opts.max_output_bytes = 64 * 1024;
    return core::runProcess(core::Context::background(), argv, opts);
  };
}

std::vector<std::string> scCommandLine(ScVerb verb) {
  switch (verb) {
    // Demand start keeps Windows from starting the service by itself at boot.
    case ScVerb::kConfigDemand:
      return {"sc.exe", "config", kServiceName, "start=", "demand"};
    case ScVerb::kQuery:
      return {"sc.exe", "query", kServiceName};
    case ScVerb::kStop:
      return {"sc.exe", "stop", kServiceName};
    case ScVerb::kDelete:
      return {"sc.exe", "delete", kServiceName};
  }
  // Reached only by a value outside the enumerators. With no default case, a compiler can warn
  // when a new verb is left out of the switch.
  return {};
}

core::Result<void> checkServiceAction(const std::string& action) {
  // Tested before the general refusal, so these two known actions get the "unavailable" text and
  // not "unknown service action". The comparison is exact: "Stop" or an empty text is unknown.
  if (action == "install" || action == "start") {
    return core::fail(Errc::kUnsupportedPlatform, kServiceUnavailableText);
  }
  if (action != "stop" && action != "uninstall") {
    return core::failf(
        Errc::kInvalidArgument,
        "unknown service action {} (only stop/uninstall remain available for migration cleanup)",
        core::quote(action));
  }
  return core::ok();
}

core::Result<void> runScServiceAction(const std::string& action, const ServiceCommandRunner& run) {
  if (auto checked = checkServiceAction(action); !checked) return checked;
  if (action == "stop") {
    // The start type is changed before the stop, so even if the stop then fails the service no
    // longer comes back at boot.
    auto config = run(scCommandLine(ScVerb::kConfigDemand));
    if (!succeeded(config)) return core::fail(stepError("sc config demand", config));
    auto query = run(scCommandLine(ScVerb::kQuery));
    // A failed query counts as running, so the stop is tried and not skipped. The order of the two
    // tests also keeps query from being dereferenced when it holds an error.
    const bool running =
        !succeeded(query) ||
        core::toUpperAscii(query->stdout_text).find("RUNNING") != std::string::npos;
    if (running) {
      // Stopping a service that is not running is an error for sc.exe, which is why the state is
      // asked for first.
      auto stop = run(scCommandLine(ScVerb::kStop));
      if (!succeeded(stop)) return core::fail(stepError("sc stop", stop));
    }
    return core::ok();
  }
  (void)run(scCommandLine(ScVerb::kStop));
  // The stop above fails for a service that is already stopped, so its result is dropped and the
  // deletion alone decides the outcome.
  auto del = run(scCommandLine(ScVerb::kDelete));
  if (!succeeded(del)) return core::fail(stepError("sc delete", del));
  return core::ok();
}

core::Result<void> runSystemdServiceAction(const std::string& action,
                                           const ServiceCommandRunner& run, bool have_systemctl) {
  // Comes before the search for a unit, so a refused action fails even on a machine without
  // systemctl.
  if (auto checked = checkServiceAction(action); !checked) return checked;
  // Without a unit of ours there is nothing to clean up.
  if (!have_systemctl || !succeeded(run(systemctl("cat")))) return core::ok();
  if (action == "stop") {
    auto disable = run(systemctl("disable"));
    if (!succeeded(disable)) return core::fail(stepError("systemctl disable", disable));
    auto active = run(systemctl("is-active"));
    // The output is trimmed because systemctl ends it with a newline, and compared whole because
    // "inactive" contains "active". A non-zero exit is normal for an inactive unit, so only a
    // failure to run counts as possibly active.
    if (!active || core::trimSpace(active->stdout_text) == "active") {
      auto stop = run(systemctl("stop"));
      if (!succeeded(stop)) return core::fail(stepError("systemctl stop", stop));
    }
    return core::ok();
  }
  (void)run(systemctl("stop"));
  auto disable = run(systemctl("disable"));
  if (!succeeded(disable)) return core::fail(stepError("systemctl disable", disable));
  return core::ok();
}

core::Result<void> runServiceAction(const std::string& action) {
#ifdef _WIN32
  return runScServiceAction(action, systemServiceRunner());
#else
  return runSystemdServiceAction(action, systemServiceRunner(),
                                 core::lookPath("systemctl").has_value());
#endif
}

#ifdef _WIN32
namespace {

// A service process runs in session 0 and was started by the service control manager
// (services.exe in the system directory) as its parent.
core::Result<bool> runsAsWindowsService() {
  DWORD session = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) {
    return core::failf(Errc::kIo, "session id: error {}", GetLastError());
  }
  // Settles the usual desktop process without the process snapshot below.
  if (session != 0) return false;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) {
    return core::failf(Errc::kIo, "process snapshot: error {}", GetLastError());
  }
  DWORD parent = 0;
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the structure's size is set beforehand.
  entry.dwSize = sizeof(entry);
  const DWORD self = GetCurrentProcessId();
  for (BOOL more = Process32FirstW(snap, &entry); more; more = Process32NextW(snap, &entry)) {
    if (entry.th32ProcessID == self) {
      parent = entry.th32ParentProcessID;
      break;
    }
  }
  CloseHandle(snap);
  // Zero means that no entry matched this process or that its entry named no parent.
  if (parent == 0) return core::fail(Errc::kNotFound, "parent process not found");
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parent);
  if (h == nullptr) return false;  // a parent we may not inspect is not the service manager
  wchar_t image[MAX_PATH];
  // Goes in as the buffer's capacity and comes back as the length without the terminator, which
  // the comparison below relies on.
  DWORD size = MAX_PATH;
  const BOOL named = QueryFullProcessImageNameW(h, 0, image, &size);
  CloseHandle(h);
  if (!named) return core::failf(Errc::kIo, "parent image name: error {}", GetLastError());
  wchar_t system_dir[MAX_PATH];
  const UINT n = GetSystemDirectoryW(system_dir, MAX_PATH);
  // The call returns 0 on failure, but the size it needs when the buffer is too small, so both
  // ends are checked before n serves as a length.
  if (n == 0 || n >= MAX_PATH) {
    return core::failf(Errc::kIo, "system directory: error {}", GetLastError());
  }
  // The full path is compared, so a services.exe in another directory does not match. The
  // comparison ignores case: "C:\WINDOWS\system32" equals "C:\Windows\System32".
  std::wstring want = std::wstring(system_dir, n) + L"\\services.exe";
  return CompareStringOrdinal(image, static_cast<int>(size), want.c_str(),
                              static_cast<int>(want.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

core::Result<ServiceContext> detectServiceContext() {
  auto is_service = runsAsWindowsService();
  // A failed detection is passed on as an error and not taken for "not a service".
  if (!is_service) return core::fail(is_service.error().wrap("detect Windows service context"));
  if (*is_service) {
    core::log::error(kServiceUnavailableText);
    return core::fail(Errc::kUnsupportedPlatform, kServiceUnavailableText);
  }
  return ServiceContext{};
}
#else
core::Result<ServiceContext> detectServiceContext() { return ServiceContext{}; }
#endif

}  // namespace agent::app
