// Text the agent reads from tools and services on the host: nvidia-smi's outputs, inference
// servers' metrics pages, and durations (settings and platform values).
//
// Properties: the GPU figures are finite, memory sums non-negative, the SM share and the KV
// hit rate within 0..100; a duration that parses reads back from its own formatting.

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/duration.hpp"
#include "fuzz_check.hpp"
#include "telemetry/gpu_parse.hpp"
#include "telemetry/inference_metrics.hpp"

using namespace agent;

namespace {

void checkNvidiaSmi(std::string_view text) {
  (void)telemetry::parseGPUStaticQuery(text);
  (void)telemetry::parseCUDAVersion(text);
  if (auto load = telemetry::parseGPUDynamicQuery(text)) {
    FUZZ_CHECK(load->gpus > 0);
    FUZZ_CHECK(std::isfinite(load->utilization) && std::isfinite(load->temperature_c));
    FUZZ_CHECK(load->memory_used_mb >= 0 && load->memory_total_mb >= 0);
  }
  static const telemetry::PidSet kPids =
      telemetry::makePidSet(std::vector<std::int64_t>{1, 2, 7, 42, 4242, 5151, 65535});
  const double sm = telemetry::parsePmonSmUtil(text, kPids);
  FUZZ_CHECK(sm >= 0 && sm <= 100);
  FUZZ_CHECK(telemetry::parseComputeAppsMemory(text, kPids) >= 0);
}

void checkMetrics(std::string_view text) {
  const telemetry::KVMetrics kv = telemetry::extractKVFromMetrics(text);
  FUZZ_CHECK(kv.hit_rate >= 0 && kv.hit_rate <= 100);
  FUZZ_CHECK(kv.blocks_cached >= 0);
  const double rate = telemetry::parseKvCacheHitRate(text);
  FUZZ_CHECK(rate >= 0 && rate <= 100);
}

void checkDuration(std::string_view text) {
  auto d = core::parseDuration(text);
  if (!d) return;
  const std::string shown = core::formatDuration(*d);
  auto back = core::parseDuration(shown);
  FUZZ_CHECK(back.has_value(), text, shown);
  FUZZ_CHECK(*back == *d, text, shown, core::formatDuration(*back));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkNvidiaSmi(text);
  checkMetrics(text);
  checkDuration(text);
  return 0;
}
