#include "app/service.hpp"

#include <fmt/format.h>

#include "core/process.hpp"
#include "core/text.hpp"

namespace agent::app {
namespace {

#ifndef _WIN32
constexpr const char* kUnit = "orvane-agent.service";

// Runs systemctl with the given arguments; the combined output is returned with the result.
core::Result<core::ProcessResult> systemctl(std::vector<std::string> args) {
  args.insert(args.begin(), "systemctl");
  core::ProcessOptions opts;
  opts.timeout = std::chrono::seconds(30);
  opts.merge_stderr = true;
  return core::runProcess(core::Context::background(), args, opts);
}

// True when systemd is present and knows the agent's unit.
bool unitExists() {
  if (!core::lookPath("systemctl")) return false;
  auto r = systemctl({"cat", kUnit});
  return r && r->exit_code == 0;
}

core::Result<void> stepError(std::string_view what, const core::Result<core::ProcessResult>& r) {
  if (!r) return core::failf(r.error().code(), "{}: {}: ", what, r.error().message());
  return core::failf(core::Errc::kUnknown, "{}: exit status {}: {}", what, r->exit_code,
                     core::trimSpace(r->stdout_text));
}
#endif

}  // namespace

core::Result<void> runServiceAction(const std::string& action) {
  if (action == "install" || action == "start") {
    return core::fail(core::Errc::kUnsupportedPlatform, kServiceUnavailableText);
  }
  if (action != "stop" && action != "uninstall") {
    return core::failf(
        core::Errc::kInvalidArgument,
        "unknown service action {} (only stop/uninstall remain available for migration cleanup)",
        core::quote(action));
  }
#ifdef _WIN32
  return core::fail(core::Errc::kUnsupportedPlatform, "service actions are built on Windows only");
#else
  // Without a unit of ours there is nothing to clean up.
  if (!unitExists()) return core::ok();
  if (action == "stop") {
    auto disable = systemctl({"disable", kUnit});
    if (!disable || disable->exit_code != 0) return stepError("systemctl disable", disable);
    auto active = systemctl({"is-active", kUnit});
    if (!active || core::trimSpace(active->stdout_text) == "active") {
      auto stop = systemctl({"stop", kUnit});
      if (!stop || stop->exit_code != 0) return stepError("systemctl stop", stop);
    }
    return core::ok();
  }
  (void)systemctl({"stop", kUnit});
  auto disable = systemctl({"disable", kUnit});
  if (!disable || disable->exit_code != 0) return stepError("systemctl disable", disable);
  return core::ok();
#endif
}

core::Result<ServiceContext> detectServiceContext() { return ServiceContext{}; }

}  // namespace agent::app
