// Windows owner activity (input, power, input desktop, foreground window) and process names.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <set>

#include "platform/host.hpp"
#include "platform/parse/activity_math.hpp"
#include "platform/parse/tasklist.hpp"

namespace agent::platform {

namespace {

std::int64_t idleSeconds() {
  LASTINPUTINFO info{};
  info.cbSize = sizeof(info);
  if (!GetLastInputInfo(&info)) return kIdleSecondsUnknown;
  return parse::idleSecondsFromTicks(GetTickCount(), info.dwTime);
}

bool onBattery() {
  SYSTEM_POWER_STATUS status{};
  // ACLineStatus: 0 offline, 1 online, 255 unknown (counted as mains power).
  return GetSystemPowerStatus(&status) && status.ACLineStatus == 0;
}

// The input desktop cannot be opened while the secure desktop (lock screen, UAC prompt)
// receives input.
bool screenLocked() {
  HDESK desk = OpenInputDesktop(0, FALSE, DESKTOP_READOBJECTS);
  if (desk == nullptr) return true;
  CloseDesktop(desk);
  return false;
}

bool foregroundFullScreen() {
  HWND window = GetForegroundWindow();
  if (window == nullptr) return false;
  // The desktop and the shell's background window cover the screen whenever the owner
  // clicks on the desktop; they are not applications.
  if (window == GetDesktopWindow() || window == GetShellWindow()) return false;
  RECT rect{};
  if (!GetWindowRect(window, &rect)) return false;
  return parse::coversScreen({rect.left, rect.top, rect.right, rect.bottom},
                             GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN));
}

}  // namespace

UserActivity HostReader::collectUserActivity() const {
  UserActivity a;
  a.sampled_at = options_.system_now();
  a.idle_seconds = idleSeconds();
  a.on_battery = onBattery();
  a.screen_locked = screenLocked();
  a.foreground_fs = foregroundFullScreen();
  return a;
}

std::vector<std::string> HostReader::listProcessNames() const {
  auto out = options_.run_command({"tasklist", "/fo", "csv", "/nh"});
  if (!out) return {};
  auto names = parse::parseTasklistCsv(*out);
  std::set<std::string> unique(names.begin(), names.end());
  return {unique.begin(), unique.end()};
}

}  // namespace agent::platform
