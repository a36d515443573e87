// The measuring half of a heartbeat cycle: one live sample of this host (proc files, statvfs)
// and one governance evaluation, each against a cheap baseline measured in the same run.
//
//   live sample     platform::collectLive on the real /proc, through the process-wide reader
//   baseline        one read of /proc/meminfo with std::ifstream
//   evaluation      Engine::evaluate with every rule in play: an availability window, a
//                   protected-process scan of 300 names, the owner-activity rules (activity
//                   probe injected as a fixed function), host load, capacity, shareable figures
//   baseline        Engine::evaluate with idle auto-pause disabled, no windows and no
//                   protected processes
//
// The counter vol_cs/iter (voluntary context switches per iteration, this thread) shows that
// a sample never waits: a sleep or a blocking wait would switch at least once per iteration.

#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_report.hpp"
#include "governance/engine.hpp"
#include "platform/host.hpp"
#include "telemetry/snapshot.hpp"

namespace agent::bench {
namespace {

long voluntarySwitches() {
  struct rusage ru {};
  ::getrusage(RUSAGE_THREAD, &ru);
  return ru.ru_nvcsw;
}

void BM_ReadMeminfo(benchmark::State& state) {
  std::size_t bytes = 0;
  const long before = voluntarySwitches();
  for (auto _ : state) {
    std::ifstream in("/proc/meminfo");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["vol_cs/iter"] = benchmark::Counter(
      static_cast<double>(voluntarySwitches() - before), benchmark::Counter::kAvgIterations);
  if (bytes == 0) state.SkipWithError("/proc/meminfo is empty");
}
BENCHMARK(BM_ReadMeminfo);

void BM_CollectLive(benchmark::State& state) {
  const platform::Info info = platform::collect();
  (void)platform::collectLive(info);  // the first sample primes the rate meters
  const long before = voluntarySwitches();
  std::int64_t total = 0;
  for (auto _ : state) {
    platform::LiveMetrics m = platform::collectLive(info);
    total += m.ram_bytes;
    benchmark::DoNotOptimize(m);
  }
  state.counters["vol_cs/iter"] = benchmark::Counter(
      static_cast<double>(voluntarySwitches() - before), benchmark::Counter::kAvgIterations);
  if (total == 0) state.SkipWithError("collectLive reported no memory");
}
BENCHMARK(BM_CollectLive);

client::Snapshot quietHost() {
  platform::LiveMetrics live;
  live.cpu_util_pct = 5;
  live.ram_bytes = 32LL << 30;
  live.ram_used_bytes = 4LL << 30;
  live.disk_total_bytes = 1000LL << 30;
  live.disk_free_bytes = 500LL << 30;
  live.disk_used_pct = 50;
  return telemetry::collectSnapshot(live, telemetry::TenantStats{}, telemetry::GpuTotals{},
                                    std::chrono::system_clock::now());
}

std::vector<std::string> processList() {
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) names.push_back("process-" + std::to_string(i) + ".exe");
  return names;
}

governance::EngineDeps engineDeps(bool protect) {
  governance::EngineDeps deps;
  const governance::ClockReading fixed{std::chrono::steady_clock::now(), 20 * 60};
  deps.clock = [fixed] { return fixed; };
  deps.default_policy = telemetry::defaultPolicy();
  deps.compute_shareable = [](client::Snapshot s, const client::Policy& p, bool work_hours) {
    return telemetry::computeShareable(std::move(s), p, work_hours, 8);
  };
  if (protect) {
    platform::UserActivity away;
    away.idle_seconds = 100000;
    deps.sample_activity = [away] { return away; };
    const std::vector<std::string> names = processList();
    deps.list_processes = [names] { return names; };
    deps.default_policy.protected_processes = {"steam", "obs64", "vlc", "photoshop"};
  }
  return deps;
}

void BM_EvaluateTrivial(benchmark::State& state) {
  governance::GovernanceSettings settings;
  settings.max_concurrent_jobs = 4;
  settings.idle_auto_pause_disabled = true;
  governance::Engine engine(settings, engineDeps(false));
  const client::Snapshot snap = quietHost();
  const std::vector<std::string> running;
  for (auto _ : state) {
    governance::Decision d = engine.evaluate(0, snap, running);
    benchmark::DoNotOptimize(d);
  }
  if (engine.evaluate(0, snap, running).action != governance::Action::kAccept) {
    state.SkipWithError("the trivial evaluation did not accept");
  }
}
BENCHMARK(BM_EvaluateTrivial);

void BM_EvaluateFull(benchmark::State& state) {
  governance::GovernanceSettings settings;
  settings.max_concurrent_jobs = 4;
  settings.available_windows = {governance::DailyWindow{0, 23 * 60 + 59}};
  governance::Engine engine(settings, engineDeps(true));
  const client::Snapshot snap = quietHost();
  const std::vector<std::string> running = {"job-1", "job-2"};
  for (auto _ : state) {
    governance::Decision d = engine.evaluate(2, snap, running);
    benchmark::DoNotOptimize(d);
  }
  if (engine.evaluate(2, snap, running).action != governance::Action::kAccept) {
    state.SkipWithError("the full evaluation did not accept");
  }
}
BENCHMARK(BM_EvaluateFull);

}  // namespace
}  // namespace agent::bench

int main(int argc, char** argv) {
  return agent::bench::runWithRatios(
      argc, argv, {{"BM_CollectLive", "BM_ReadMeminfo"}, {"BM_EvaluateFull", "BM_EvaluateTrivial"}},
      {{"BM_CollectLive", 200}});
}
