/*
 * Runs the registered benchmarks through a console reporter that also keeps each iteration run's
 * time under its benchmark name. Once the run has ended, the names in the ratio and goal lists are
 * looked up in that map and the results printed. The lookup is by exact name, and a name without a
 * recorded time is reported as not measured. Only a failed run changes the exit status.
 */
#include "bench_report.hpp"

#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>

namespace agent::bench {

namespace {

// The console reporter, remembering each benchmark's real time per iteration (seconds).
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal: the figures are often piped into a file.
  CollectingReporter() : ConsoleReporter(::isatty(::fileno(stdout)) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // Aggregate rows such as mean or median are skipped, so they cannot stand in for a measured
      // time. If a name is reported again, the later run replaces the earlier one.
      if (run.run_type != Run::RT_Iteration) continue;
      if (run.error_occurred) {
        failed_ = true;
        continue;
      }
      if (run.iterations > 0) {
        // 0.5 s over 1000 iterations is stored as 0.0005 and printed below as 500 us.
        seconds_[run.benchmark_name()] =
            run.real_accumulated_time / static_cast<double>(run.iterations);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Null means no time was recorded. The pointer refers into the map and lasts as long as the
  // reporter.
  const double* seconds(const std::string& name) const {
    auto it = seconds_.find(name);
    return it == seconds_.end() ? nullptr : &it->second;
  }
  bool failed() const { return failed_; }

 private:
  std::map<std::string, double> seconds_;
  bool failed_ = false;
};

}  // namespace

int runWithRatios(int argc, char** argv, const std::vector<Ratio>& ratios,
                  const std::vector<Goal>& goals) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  int status = reporter.failed() ? 1 : 0;
  std::printf("\n");
  for (const auto& r : ratios) {
    const double* m = reporter.seconds(r.measured);
    const double* b = reporter.seconds(r.baseline);
    if (m == nullptr || b == nullptr || *b <= 0) {
      // A filter may have left one out; only a complete pair gives a ratio.
      std::printf("ratio %s / %s: not measured in this run\n", r.measured.c_str(),
                  r.baseline.c_str());
      continue;
    }
    std::printf("ratio %s / %s = %.2f (%.2f us vs %.2f us)\n", r.measured.c_str(),
                r.baseline.c_str(), *m / *b, *m * 1e6, *b * 1e6);
  }
  for (const auto& g : goals) {
    const double* m = reporter.seconds(g.measured);
    if (m == nullptr) {
      std::printf("goal %s < %.0f us: not measured in this run\n", g.measured.c_str(),
                  g.max_microseconds);
      continue;
    }
    const double us = *m * 1e6;
    std::printf("goal %s < %.0f us: %s (%.2f us)\n", g.measured.c_str(), g.max_microseconds,
                us < g.max_microseconds ? "met" : "MISSED", us);
  }
  std::fflush(stdout);
  return status;
}

}  // namespace agent::bench
