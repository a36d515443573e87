#pragma once

// Commands run inside a job's running container through the engine's exec: the tenant's own
// post-start commands (ORVANE_POST_START_CMDS), commands the platform sends for a running job
// (screened against the blocked patterns first) and shell scripts of batch jobs and artifact
// copies. Output is bounded by keeping only its first bytes while the stream is still read to
// its end, so a chatty command never meets a closed pipe.

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/error.hpp"
#include "docker/engine/engine.hpp"
#include "docker/job_params.hpp"

namespace agent::docker {

class Executor;

inline constexpr std::string_view kPostStartCmdsEnv = "ORVANE_POST_START_CMDS";

// Substrings of the trimmed, lower-cased command that refuse a platform-sent command, tested in
// this order (the trailing spaces of the first four belong to the patterns).
inline constexpr std::array<std::string_view, 16> kBlockedExecPatterns = {
    "curl ",           "wget ",           "nc ",      "ncat ", "/dev/tcp/", "bash -i",   "sh -i",
    "169.254.169.254", "metadata.google", "rm -rf /", "mkfs",  "dd if=",    "chmod 777", "passwd",
    "useradd",         "usermod"};

// Longest platform-sent command accepted (bytes, after trimming).
inline constexpr std::size_t kMaxScreenedCommandBytes = 4096;
// Output kept per post-start command.
inline constexpr std::size_t kPostStartOutputLimit = 1024 * 1024;
// Output kept per shell script.
inline constexpr std::size_t kShellOutputLimit = 8192;
// Cleaned output carried in an error message.
inline constexpr std::size_t kExecErrorOutputBytes = 400;

// Timings of the exec runners; the defaults are the production values.
struct ExecTimings {
  // Post-start commands: inspections after the output ended, and the pause between them. A
  // command still running after the last inspection counts as finished with exit code 0.
  int post_start_inspect_attempts = 120;
  std::chrono::milliseconds post_start_inspect_interval{250};
  // Shell scripts: the whole run (output and waiting for the end) and the inspection pause.
  std::chrono::milliseconds shell_timeout{std::chrono::hours(2)};
  std::chrono::milliseconds shell_inspect_interval{500};
};

// Output of one exec: the first `limit` bytes of stdout and stderr (framing removed, in arrival
// order) and how much arrived in all.
struct ExecCapture {
  std::string output;
  std::size_t total_bytes = 0;
  [[nodiscard]] bool truncated() const { return total_bytes > output.size(); }
};

// Cleans exec output for a message: removes the engine's 8-byte stream framing (a frame
// running past the end drops the rest; anything that is not a frame is kept from there on),
// turns carriage returns into spaces, collapses white space runs into one space, trims, and
// cuts to 400 bytes followed by "…".
std::string sanitizeExecOutput(std::string_view raw);
// The same without the framing step, for output that is already demultiplexed.
std::string cleanExecText(std::string_view text);

// The first blocked pattern found in the trimmed, lower-cased command, or nullopt.
std::optional<std::string_view> findBlockedPattern(std::string_view command);
// Screens platform-sent commands: "command too long (%d bytes, max 4096)" or
// "command contains blocked pattern: %q" (kInvalidArgument) for the first refused one.
[[nodiscard]] core::Result<void> screenExecCommands(const std::vector<std::string>& commands);

// The JSON array text of the commands, as given.
std::string encodePostStartCmds(const std::vector<std::string>& commands);
// The commands of a platform job's post_start_cmds as run parameters whose only content
// is the environment {ORVANE_POST_START_CMDS: array}; an empty list sets no variable.
JobSpec postStartSpec(const std::vector<std::string>& commands);
// The entries of ORVANE_POST_START_CMDS in env, trimmed, blank ones left out. A missing or blank
// variable gives an empty list; text that is not a JSON array of strings fails with
// "parse ORVANE_POST_START_CMDS: …" (kInvalidArgument).
[[nodiscard]] core::Result<std::vector<std::string>> parsePostStartCmds(const JobEnv& env);

// Creates an exec of "/bin/sh" "-c" script (stdout and stderr attached), starts it attached and
// reads its stream to the end, keeping the first `limit` bytes. Returns the exec ID via
// exec_id (set once created). Errors: "exec create: %w", "exec attach: %w", read errors as is.
[[nodiscard]] boost::asio::awaitable<core::Result<ExecCapture>> runExecCapture(
    core::Context ctx, std::shared_ptr<engine::Client> client, std::string container_id,
    std::string script, std::size_t limit, std::string* exec_id);

// Runs the job's ORVANE_POST_START_CMDS in the container one after the other; the first
// failure ends the run: "parse ORVANE_POST_START_CMDS: %w", "exec create: %w", "exec attach: %w",
// inspection errors unchanged, "command failed (exit %d): %s" with the cleaned output.
[[nodiscard]] boost::asio::awaitable<core::Result<void>> runPostStartCmds(
    core::Context ctx, std::shared_ptr<engine::Client> client, std::string container_id,
    JobSpec spec, ExecTimings timings = {});

// Runs a shell script in the container: "exec exit %d: %s" (cleaned output) or "exec exit %d"
// on a non-zero exit, "exec timeout after %s" when it outlives timings.shell_timeout, the
// context's error when it ends first; engine errors unchanged.
[[nodiscard]] boost::asio::awaitable<core::Result<void>> execShellInContainer(
    core::Context ctx, std::shared_ptr<engine::Client> client, std::string container_id,
    std::string script, ExecTimings timings = {});

// Platform-sent commands for a registered job: "job %s not running" (kNotFound) when it is not
// registered, then screenExecCommands (nothing runs when any command is refused), then
// runPostStartCmds on the job's container.
[[nodiscard]] boost::asio::awaitable<core::Result<void>> execPostStartCmds(
    core::Context ctx, Executor& executor, std::string job_id, std::vector<std::string> commands,
    ExecTimings timings = {});

// A shell script in a registered job's container ("job not running: %s" when unregistered).
[[nodiscard]] boost::asio::awaitable<core::Result<void>> execShellInRunningJob(
    core::Context ctx, Executor& executor, std::string job_id, std::string script,
    ExecTimings timings = {});

}  // namespace agent::docker
