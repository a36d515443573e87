#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"

namespace agent::core {

struct ProcessOptions {
  // Killed (SIGKILL to its process group) when this passes; zero means no time-out.
  std::chrono::milliseconds timeout{0};
  // Variables set or replaced in the child's environment (the rest is inherited).
  std::map<std::string, std::string> env;
  std::optional<std::string> cwd;
  // Bytes written to the child's standard input, which is then closed (/dev/null if empty).
  std::string stdin_data;
  // Captured output beyond this many bytes per stream is read and discarded.
  std::size_t max_output_bytes = 16 * 1024 * 1024;
  // Standard error is captured into stdout_text (combined output).
  bool merge_stderr = false;
};

struct ProcessResult {
  int exit_code = -1;      // exit status, or 128 + signal number when killed by a signal
  bool timed_out = false;  // killed because the time-out passed
  std::string stdout_text;
  std::string stderr_text;
};

// Runs argv[0] (looked up on PATH when it has no '/') with the given arguments, without a
// shell. Blocks the calling thread: call it from a blocking-work pool, never from an
// io_context thread. A non-zero exit is not an error; failing to start is (Errc::kNotFound
// when the program is not found: "exec: %q: executable file not found in $PATH").
// When ctx ends the child is killed and ctx's error is returned.
[[nodiscard]] Result<ProcessResult> runProcess(const Context& ctx,
                                               const std::vector<std::string>& argv,
                                               const ProcessOptions& options = {});

// Finds a program on PATH the way runProcess does; nullopt when absent.
std::optional<std::string> lookPath(const std::string& name);

}  // namespace agent::core
