/*
 * Runs docker, criu and cuda-checkpoint as child processes to dump a running job and to suspend or
 * resume its GPU state. runTool resolves a program with findTool, then hands the argument list to
 * core::runProcess. createCheckpoint tries docker first and falls back to criu, while
 * cudaCheckpoint and cudaRestore are two directions of cudaRun. Nothing is kept between calls:
 * search path, cancellation context and logger come in as arguments. The GPU step and the dump are
 * not tied together here, so their order is up to the caller.
 */
#include "checkpoint/tools.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/file.hpp"
#include "core/text.hpp"

namespace agent::checkpoint {

namespace log = core::log;

namespace {

// Output kept in error texts and log lines.
constexpr std::size_t kMaxOutputText = 4096;

// Holds the tool's error messages too, because runTool merges standard error into stdout_text.
// Trimming comes before the cut, so leading blanks do not use up the limit.
std::string trimmedOutput(const core::ProcessResult& run) {
  return core::truncateUtf8(core::trimSpace(run.stdout_text), kMaxOutputText);
}

std::string joinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out.push_back(' ');
    out += a;
  }
  return out;
}

// The regular-file test is needed because directories usually carry the execute bit and would pass
// access alone.
bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

// A configured search path is walked from left to right and the first hit wins. For
// "bin:/usr/bin:" and "docker", the relative "bin" is skipped, "/usr/bin/docker" is tried, and the
// empty rest after the last colon ends the loop.
std::optional<std::string> findTool(const ToolSettings& tools, const std::string& name) {
  if (tools.search_path.empty()) return core::lookPath(name);
  // A name with a slash, such as "../x", could lead out of the listed directories once joined to
  // one, so it counts as absent.
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  std::string_view path = tools.search_path;
  while (!path.empty()) {
    const auto colon = path.find(':');
    const std::string_view dir = path.substr(0, colon);
    // Step to the next entry before the checks below, or their continue would meet the same entry
    // forever.
    path = colon == std::string_view::npos ? std::string_view() : path.substr(colon + 1);
    // Relative entries would run whatever the current folder holds: never used.
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = std::string(dir) + "/" + name;
    if (isExecutableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

core::Result<core::ProcessResult> runTool(const core::Context& ctx, const ToolSettings& tools,
                                          std::vector<std::string> argv) {
  // at(0) throws std::out_of_range on an empty argv, so the caller must pass at least the program
  // name.
  auto program = findTool(tools, argv.at(0));
  if (!program) {
    return core::failf(core::Errc::kNotFound, "exec: {}: executable file not found in $PATH",
                       core::quote(argv.at(0)));
  }
  // Run the path that was found, so the configured search path decides which file starts.
  argv[0] = *program;
  core::ProcessOptions options;
  options.merge_stderr = true;
  options.max_output_bytes = 256 * 1024;
  if (!tools.search_path.empty()) options.env["PATH"] = tools.search_path;
  return core::runProcess(ctx, argv, options);
}

// Codes above 128 are read as 128 plus a signal number: 137 is 128 + 9 (SIGKILL) and gives
// "signal: killed", 143 gives "signal: 15".
std::string exitText(const core::ProcessResult& run) {
  if (run.timed_out || run.exit_code > 128) {
    return fmt::format("signal: {}",
                       run.exit_code == 137 ? "killed" : std::to_string(run.exit_code - 128));
  }
  return fmt::format("exit status {}", run.exit_code);
}

bool dockerCheckpointCreate(const core::Context& ctx, const ToolSettings& tools,
                            const log::Logger& logger, const DumpRequest& req,
                            const std::string& name) {
  // Checked ahead of runTool so that a host without docker gives false with no log line.
  if (!findTool(tools, "docker")) return false;
  std::vector<std::string> argv = {"docker", "checkpoint", "create", "--checkpoint-dir", req.dir};
  if (req.leave_running) argv.emplace_back("--leave-running");
  argv.push_back(req.container_id);
  argv.push_back(name);
  auto run = runTool(ctx, tools, argv);
  if (run && run->exit_code == 0) {
    logger.info("docker checkpoint created",
                {{"container", req.container_id}, {"name", name}, {"dir", req.dir}});
    return true;
  }
  const std::string err = run ? exitText(*run) : run.error().message();
  logger.debug("docker checkpoint unavailable",
               {{"err", err}, {"out", run ? trimmedOutput(*run) : std::string()}});
  return false;
}

core::Result<std::string> createCheckpoint(const core::Context& ctx, const ToolSettings& tools,
                                           const log::Logger& logger, const DumpRequest& req) {
  // Also returned after a criu dump, although criu never receives it: that dump is located by
  // req.dir alone.
  const std::string name = "cp-" + req.job_id;
  if (dockerCheckpointCreate(ctx, tools, logger, req, name)) return name;
  // A cancelled docker run comes back as false too. Without this test a finished context would go
  // on to criu or be reported as an unsupported platform.
  if (ctx.done()) return core::fail(ctx.errOrCancelled());
  if (!findTool(tools, "criu")) {
    return core::fail(core::Errc::kUnsupportedPlatform,
                      "neither docker checkpoint nor criu available");
  }
  // "--shell-job": criu knows no "--shelljob" spelling.
  std::vector<std::string> argv = {"criu", "dump",  "-t",          std::to_string(req.pid),
                                   "-D",   req.dir, "--shell-job", "--tcp-established"};
  if (req.leave_running) argv.emplace_back("--leave-running");
  auto run = runTool(ctx, tools, argv);
  if (run && run->exit_code == 0) {
    logger.info("criu dump completed",
                {{log::keys::kJobId, req.job_id}, {"pid", req.pid}, {"dir", req.dir}});
    return name;
  }
  // A process that could not be run has no output to save. After a non-zero exit the output goes
  // to dump.log first, and the result of that write is dropped so the dump's own error is the one
  // returned.
  if (!run) return core::fail(run.error().wrap("criu dump"));
  (void)core::writeFileAtomic(std::string(req.dir) + "/dump.log", run->stdout_text, 0644);
  return core::failf(core::Errc::kUnknown, "criu dump: {}: {}", exitText(*run),
                     trimmedOutput(*run));
}

namespace {

// Tries two command forms in order and stops at the first that exits with 0. The toggle form is
// the same in both directions, since it flips the current state; only the action form names the
// direction.
core::Result<void> cudaRun(const core::Context& ctx, const ToolSettings& tools,
                           const log::Logger& logger, int pid, bool restore) {
  // A missing program counts as success, so the caller carries on without a GPU step.
  if (!findTool(tools, "cuda-checkpoint")) {
    if (!restore) logger.debug("cuda-checkpoint not found, skip GPU checkpoint");
    return core::ok();
  }
  const std::string p = std::to_string(pid);
  const std::vector<std::vector<std::string>> attempts = {
      {"--toggle", "--pid", p}, {"--action", restore ? "restore" : "checkpoint", "--pid", p}};
  for (const auto& args : attempts) {
    std::vector<std::string> argv = {"cuda-checkpoint"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = runTool(ctx, tools, argv);
    if (run && run->exit_code == 0) {
      if (restore) {
        logger.info("cuda-checkpoint restore OK", {{"pid", pid}});
      } else {
        logger.info("cuda-checkpoint suspend OK", {{"pid", pid}, {"args", joinArgs(args)}});
      }
      return core::ok();
    }
    const std::string out = run ? trimmedOutput(*run) : std::string();
    if (restore) {
      logger.debug("cuda restore attempt failed", {{"out", out}});
    } else {
      logger.debug("cuda-checkpoint attempt failed",
                   {{"args", joinArgs(args)},
                    {"err", run ? exitText(*run) : run.error().message()},
                    {"out", out}});
    }
    // Once the context has ended, the second form is not started and the context's error replaces
    // the general one below.
    if (ctx.done()) return core::fail(ctx.errOrCancelled());
  }
  if (restore) {
    return core::failf(core::Errc::kUnknown, "cuda-checkpoint restore failed for pid {}", pid);
  }
  return core::failf(core::Errc::kUnknown, "cuda-checkpoint failed for pid {}", pid);
}

}  // namespace

core::Result<void> cudaCheckpoint(const core::Context& ctx, const ToolSettings& tools,
                                  const log::Logger& logger, int pid) {
  return cudaRun(ctx, tools, logger, pid, false);
}

core::Result<void> cudaRestore(const core::Context& ctx, const ToolSettings& tools,
                               const log::Logger& logger, int pid) {
  return cudaRun(ctx, tools, logger, pid, true);
}

}  // namespace agent::checkpoint
