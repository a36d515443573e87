/*
 * Runs nvidia-smi as a child process and turns its output into the host summary or into figures
 * for a set of processes. Each public function looks the program up, runs one query at a time
 * through a shared helper and passes the text to the parsers. A failed run comes back as nullopt
 * and leaves the affected figures at zero, so callers see no errors. Nothing is cached, so each
 * call pays for the lookup and the runs again.
 */
#include "telemetry/gpu_probe.hpp"

#include <optional>
#include <vector>

#include "core/process.hpp"
#include "core/text.hpp"
#include "telemetry/gpu_parse.hpp"

namespace agent::telemetry {
namespace {

// Runs the found nvidia-smi with args; its standard output, or nullopt when it could not
// start, exited non-zero or was killed.
std::optional<std::string> runQuery(const core::Context& ctx, const std::string& program,
                                    std::vector<std::string> args, const GPUProbeOptions& options) {
  // The program path goes first, as argv[0], followed by the arguments in the order given.
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(program);
  for (auto& arg : args) argv.push_back(std::move(arg));
  core::ProcessOptions process_options;
  process_options.timeout = options.timeout;
  // Query answers are a few lines per GPU or process; more is not an answer we can use.
  process_options.max_output_bytes = 4 * 1024 * 1024;
  auto result = core::runProcess(ctx, argv, process_options);
  // Output from a run that timed out or exited non-zero is discarded, even if some text was
  // printed, so the parsers don't see a partial answer.
  if (!result || result->timed_out || result->exit_code != 0) return std::nullopt;
  return std::move(result->stdout_text);
}

}  // namespace

// The runs follow one another, each with its own time-out, so with the default of 10 seconds three
// hanging runs can hold the thread for about 30 seconds.
GPUInfo detectGPUs(const core::Context& ctx, const GPUProbeOptions& options) {
  GPUInfo info;
  auto program = core::lookPath(options.program);
  if (!program) return info;

  auto static_out = runQuery(ctx, *program,
                             {"--query-gpu=name,driver_version", "--format=csv,noheader"}, options);
  // A failed query is parsed as empty text, which gives no names, so failure and "no GPU" take the
  // same path.
  auto static_query = parseGPUStaticQuery(static_out.value_or(""));
  if (!static_query.names.empty()) {
    auto banner = runQuery(ctx, *program, {}, options);
    // The count has to be read before the names are moved out on the next line.
    info.count = static_cast<int>(static_query.names.size());
    info.names = std::move(static_query.names);
    info.driver = std::move(static_query.driver);
    // A failed plain run costs only the CUDA version; the names, count and driver stay.
    info.cuda_version = banner ? parseCUDAVersion(*banner) : std::string();
  }

  auto dynamic_out =
      runQuery(ctx, *program,
               {"--query-gpu=utilization.gpu,memory.used,memory.total,temperature.gpu",
                "--format=csv,noheader,nounits"},
               options);
  // This query is independent of the first one. When it fails, the GPUs are still reported, with
  // load figures of 0.
  if (dynamic_out && !core::trimSpace(*dynamic_out).empty()) {
    if (auto load = parseGPUDynamicQuery(*dynamic_out)) {
      info.utilization = load->utilization;
      info.memory_used_mb = load->memory_used_mb;
      info.memory_total_mb = load->memory_total_mb;
      info.temperature_c = load->temperature_c;
    }
  }
  // Depends on the named GPUs alone, not on whether the load query gave an answer.
  info.available = info.count > 0;
  return info;
}

double tenantGPUUtil(const core::Context& ctx, std::span<const int> pids,
                     const GPUProbeOptions& options) {
  auto set = makePidSet(pids);
  // Tested before the lookup, so no child process is started when there is nothing to sum.
  if (set.empty()) return 0;
  auto program = core::lookPath(options.program);
  if (!program) return 0;
  auto out = runQuery(ctx, *program, {"pmon", "-c", "1", "-s", "u"}, options);
  if (!out) return 0;
  return parsePmonSmUtil(*out, set);
}

// Follows the same steps as tenantGPUUtil. The set also removes duplicate process IDs, so
// repeating an ID in pids does not count its memory twice.
std::int64_t tenantGPUMemUsed(const core::Context& ctx, std::span<const int> pids,
                              const GPUProbeOptions& options) {
  auto set = makePidSet(pids);
  if (set.empty()) return 0;
  auto program = core::lookPath(options.program);
  if (!program) return 0;
  auto out = runQuery(ctx, *program,
                      {"--query-compute-apps=pid,used_gpu_memory", "--format=csv,noheader,nounits"},
                      options);
  if (!out) return 0;
  return parseComputeAppsMemory(*out, set);
}

}  // namespace agent::telemetry
