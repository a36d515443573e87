#pragma once

// Runs the registered benchmarks and then prints, for each pair, the ratio of a measurement
// to its baseline from the same run, and whether a measurement stayed within its goal.

#include <string>
#include <vector>

namespace agent::bench {

struct Ratio {
  std::string measured;  // benchmark name
  std::string baseline;  // benchmark name
};

struct Goal {
  std::string measured;         // benchmark name
  double max_microseconds = 0;  // real time per iteration
};

// Initialises Google Benchmark from the command line, runs every benchmark (console output
// as usual), then prints the ratios and goals. Returns the process exit status: 0, or 1 when
// a benchmark failed or a named benchmark did not run. A missed goal is reported, not fatal.
int runWithRatios(int argc, char** argv, const std::vector<Ratio>& ratios,
                  const std::vector<Goal>& goals);

}  // namespace agent::bench
