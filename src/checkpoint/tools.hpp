#pragma once

// The outside programs of checkpointing, found on the search path: the Docker CLI
// ("docker checkpoint create", "docker start --checkpoint"), criu as the fall-back dumper and
// cuda-checkpoint for GPU state. Each call blocks until the program ends (or ctx ends, which
// kills it): run them on the blocking-work pool. Their output is captured and trimmed into
// error texts or debug lines.

#include <optional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/process.hpp"

namespace agent::checkpoint {

struct ToolSettings {
  // Where the programs are looked up (and the PATH they run with); the process PATH when
  // empty.
  std::string search_path;
};

// The program's path on the search path; nullopt when absent.
std::optional<std::string> findTool(const ToolSettings& tools, const std::string& name);

// Runs the program (looked up first) with its standard error merged into its output.
// kNotFound "exec: %q: executable file not found in $PATH" when it is absent.
[[nodiscard]] core::Result<core::ProcessResult> runTool(const core::Context& ctx,
                                                        const ToolSettings& tools,
                                                        std::vector<std::string> argv);

// "exit status N" for a run that failed (or "signal: killed" for a kill).
std::string exitText(const core::ProcessResult& run);

struct DumpRequest {
  std::string container_id;
  int pid = 0;
  std::string dir;
  std::string job_id;
  // Let the processes run on after the dump (snapshots); otherwise the dump ends them, so the
  // moved state is the last one.
  bool leave_running = false;
};

// `docker checkpoint create --checkpoint-dir DIR [--leave-running] CONTAINER NAME`; true on
// success (logged "docker checkpoint created"), false when docker is absent or fails (debug
// "docker checkpoint unavailable").
bool dockerCheckpointCreate(const core::Context& ctx, const ToolSettings& tools,
                            const core::log::Logger& logger, const DumpRequest& req,
                            const std::string& name);

// The dump: the Docker CLI first, then `criu dump -t PID -D DIR --shell-job --tcp-established
// [--leave-running]`. Returns the checkpoint name "cp-" + job ID. Errors:
// "neither docker checkpoint nor criu available", "criu dump: %w: %s" (its output is also
// written to DIR/dump.log).
[[nodiscard]] core::Result<std::string> createCheckpoint(const core::Context& ctx,
                                                         const ToolSettings& tools,
                                                         const core::log::Logger& logger,
                                                         const DumpRequest& req);

// Suspends (checkpoint) or resumes (restore) a process's GPU state with cuda-checkpoint:
// "--toggle --pid P", then "--action checkpoint|restore --pid P". Success without the program.
// Errors: "cuda-checkpoint failed for pid %d", "cuda-checkpoint restore failed for pid %d".
[[nodiscard]] core::Result<void> cudaCheckpoint(const core::Context& ctx, const ToolSettings& tools,
                                                const core::log::Logger& logger, int pid);
[[nodiscard]] core::Result<void> cudaRestore(const core::Context& ctx, const ToolSettings& tools,
                                             const core::log::Logger& logger, int pid);

}  // namespace agent::checkpoint
