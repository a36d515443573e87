/*
 * Holds the platform-neutral half of the host collectors. The constructor fills empty clock and
 * runner options, so the collectors can call them without testing for empty. The free functions
 * forward to one lazily built reader, and the default runner turns a child's failure into an error
 * that names the program.
 */
#include "platform/host.hpp"

#include <chrono>
#include <utility>

#include "core/context.hpp"
#include "core/process.hpp"

namespace agent::platform {

namespace {

constexpr std::chrono::seconds kCommandTimeout{5};

// Shortens stderr text so it can end a one-line error: "denied\n" becomes "denied". The result
// points into the caller's buffer.
std::string_view trimEnd(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

core::Result<std::string> runCommand(const std::vector<std::string>& argv) {
  // The error texts below read argv[0], so an empty list must be turned away first.
  if (argv.empty()) return core::fail(core::Errc::kInvalidArgument, "run command: empty argv");
  core::ProcessOptions opts;
  opts.timeout = kCommandTimeout;
  auto result = core::runProcess(core::Context::background(), argv, opts);
  if (!result) return core::fail(result.error().wrap(fmt::format("run {}", argv[0])));
  // Tested before the exit status, so a run that hit the limit reports kDeadlineExceeded whatever
  // status it holds.
  if (result->timed_out) {
    return core::failf(core::Errc::kDeadlineExceeded, "run {}: timed out", argv[0]);
  }
  if (result->exit_code != 0) {
    return core::failf(core::Errc::kUnknown, "run {}: exit status {}: {}", argv[0],
                       result->exit_code, trimEnd(result->stderr_text));
  }
  return std::move(result->stdout_text);
}

HostReader::HostReader(HostReaderOptions options) : options_(std::move(options)) {
  if (!options_.steady_now) options_.steady_now = [] { return std::chrono::steady_clock::now(); };
  if (!options_.system_now) options_.system_now = [] { return std::chrono::system_clock::now(); };
  if (!options_.run_command) options_.run_command = runCommand;
}

HostReader& defaultHostReader() {
  // Never destroyed: collectors may still be called by threads that outlive main's statics.
  static HostReader* reader = new HostReader();
  return *reader;
}

Info collect() { return defaultHostReader().collect(); }

LiveMetrics collectLive(const Info& info) { return defaultHostReader().collectLive(info); }

UserActivity collectUserActivity() { return defaultHostReader().collectUserActivity(); }

std::vector<std::string> listProcessNames() { return defaultHostReader().listProcessNames(); }

}  // namespace agent::platform
