/*
 * Runs firewall programs with bounded time and output, and turns their results into a verdict or
 * an error text for the back-ends.
 */
#include "firewall/egress_firewall.hpp"

#include <chrono>

#include <fmt/format.h>

namespace agent::firewall {

core::Error unsupportedPlatformError(std::string_view reason) {
  if (reason.empty()) {
    return core::Error(core::Errc::kUnsupportedPlatform, std::string(kUnsupportedPlatformText));
  }
  return core::Error(core::Errc::kUnsupportedPlatform,
                     fmt::format("{}: {}", kUnsupportedPlatformText, reason));
}

CommandRunner systemCommandRunner() {
  return [](const std::vector<std::string>& argv, const std::string& stdin_data) {
    core::ProcessOptions opts;
    opts.timeout = std::chrono::seconds(30);
    opts.merge_stderr = true;
    opts.stdin_data = stdin_data;
    opts.max_output_bytes = 64 * 1024;
    // The background context means that a caller's cancellation does not reach a running command;
    // the time-out bounds it.
    return core::runProcess(core::Context::background(), argv, opts);
  };
}

std::string commandFailure(const core::Result<core::ProcessResult>& result) {
  if (!result) return result.error().message();
  // Tested before the exit code, so that a command that ran out of time is not reported by its
  // exit status.
  if (result->timed_out) return "signal: killed (timeout)";
  return fmt::format("exit status {}", result->exit_code);
}

bool commandSucceeded(const core::Result<core::ProcessResult>& result) {
  return result && !result->timed_out && result->exit_code == 0;
}

}  // namespace agent::firewall
