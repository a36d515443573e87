#pragma once

// The host firewall back-ends behind one interface, and the program runner they use.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/process.hpp"

namespace agent::firewall {

// Message of the unsupported-platform error (code core::Errc::kUnsupportedPlatform). Callers
// test the code; the text may carry the reason after a colon.
inline constexpr std::string_view kUnsupportedPlatformText =
    "egress firewall not supported on this platform";

// The unsupported-platform error; with a reason: "<text>: <reason>".
core::Error unsupportedPlatformError(std::string_view reason = {});

// Runs one program (argv[0] looked up on PATH) with `stdin_data` on its standard input and
// returns its result with standard error merged into stdout_text. A non-zero exit is not an
// error; failing to start is. Blocks the calling thread.
using CommandRunner = std::function<core::Result<core::ProcessResult>(
    const std::vector<std::string>& argv, const std::string& stdin_data)>;

// The real runner: core::runProcess with a 30 s time-out and combined output.
CommandRunner systemCommandRunner();

// One command's failure as text: the start error, "exit status N" or "killed: timeout".
std::string commandFailure(const core::Result<core::ProcessResult>& result);

// True when the command ran and exited 0.
bool commandSucceeded(const core::Result<core::ProcessResult>& result);

// A host firewall that installs the hardening rule set (rules.hpp). Calls block (they run
// external programs): use a blocking-work pool. Not thread-safe; one task applies at a time.
class EgressFirewall {
 public:
  virtual ~EgressFirewall() = default;
  // Installs the rule set from scratch: the previous set is replaced, so applying twice
  // leaves one copy. On failure nothing of ours is left installed.
  [[nodiscard]] virtual core::Result<void> apply() = 0;
  // Deletes the rule set. Rules that are not there are no error; always succeeds.
  virtual void remove() = 0;
};

}  // namespace agent::firewall
