#pragma once

// Pure parsers of nvidia-smi output and the number syntax the probes accept. No I/O here, so
// every format is tested with fixture texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace agent::telemetry {

// A set of process IDs; only IDs > 0 are ever put in it (see makePidSet).
using PidSet = std::unordered_set<std::int64_t>;

// Splits one CSV line: a double quote toggles the in-quotes state and is dropped, a comma in
// quotes belongs to the field, a comma outside quotes ends it. The last field is always
// emitted, so an empty line gives one empty field. Fields are not trimmed.
std::vector<std::string> splitCsv(std::string_view line);

// Splits on runs of ASCII white space; no empty fields.
std::vector<std::string_view> splitFields(std::string_view line);

// A decimal integer with an optional sign, the whole text and nothing else; nullopt when it
// is not one or does not fit in 64 bits.
std::optional<std::int64_t> parseIntText(std::string_view text);

// A finite floating-point number, the whole text: optional sign, decimal or exponent form.
// nullopt when it is not one, is out of the double range, or is NaN or an infinity: those
// cannot travel in the JSON records these figures end up in, so they count as unparsable.
std::optional<double> parseFloatText(std::string_view text);

// The process IDs of pids that are > 0.
template <typename Range>
PidSet makePidSet(const Range& pids) {
  PidSet set;
  for (auto pid : pids) {
    if (pid > 0) set.insert(static_cast<std::int64_t>(pid));
  }
  return set;
}

// Output of "--query-gpu=name,driver_version --format=csv,noheader".
struct GPUStaticQuery {
  std::vector<std::string> names;  // trimmed first field of every non-empty line
  std::string driver;              // trimmed second field of the first line that has one
};
GPUStaticQuery parseGPUStaticQuery(std::string_view output);

// The CUDA version printed by nvidia-smi run without arguments ("... CUDA Version: 12.2 |").
// Looks at the lines containing "cuda version" (any case) and takes the field after the
// "CUDA" "Version:" pair, with ':' and ' ' trimmed from both ends. Empty when absent.
std::string parseCUDAVersion(std::string_view output);

// Output of "--query-gpu=utilization.gpu,memory.used,memory.total,temperature.gpu
// --format=csv,noheader,nounits": means and sums over the lines with at least four fields.
// A field that does not parse (such as "[N/A]"), or a negative memory figure, counts as 0,
// but its line still counts. Sums stop at the int64 maximum and means stay finite whatever
// the figures.
struct GPULoad {
  int gpus = 0;                      // lines counted
  double utilization = 0;            // mean, percent
  std::int64_t memory_used_mb = 0;   // sum
  std::int64_t memory_total_mb = 0;  // sum
  double temperature_c = 0;          // mean
};
// nullopt when no line had four fields.
std::optional<GPULoad> parseGPUDynamicQuery(std::string_view output);

// Output of "pmon -c 1 -s u": the sum of the SM utilisation column (4th) over the lines
// whose process ID (2nd) is in pids, capped at 100. Comment lines ("#"), short lines,
// unparsable IDs, "-" placeholders and negative figures add nothing.
double parsePmonSmUtil(std::string_view output, const PidSet& pids);

// Output of "--query-compute-apps=pid,used_gpu_memory --format=csv,noheader,nounits": the
// sum of used memory (MiB) over the lines whose process ID is in pids, held at the int64
// maximum. Lines whose ID or memory does not parse ("[N/A]"), or whose memory is negative,
// add nothing.
std::int64_t parseComputeAppsMemory(std::string_view output, const PidSet& pids);

}  // namespace agent::telemetry
