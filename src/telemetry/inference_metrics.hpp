#pragma once

// KV-cache figures derived from inference servers' Prometheus text metrics. Pure functions
// over text (plus one environment read in kvCacheHitRate).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace agent::telemetry {

struct KVMetrics {
  double hit_rate = 0;             // percent, 0..100
  std::int64_t blocks_cached = 0;  // KV-cache blocks held

  bool operator==(const KVMetrics&) const = default;
};

// Name fragments that mark a sample as a KV-cache metric (besides "kv_cache_usage").
inline constexpr std::array<std::string_view, 4> kKvMetricNeedles = {
    "gpu_cache_usage", "prefix_cache_hit", "kv_cache_hit", "cache_hit"};

// The environment variable that supplies a hit rate when no inference server answers.
inline constexpr std::string_view kKvCacheHitRateEnv = "ORVANE_KV_CACHE_HIT_RATE";

// One sample line "name{labels} value": the value is the last white-space field, the name the
// field before it up to its first '{'. nullopt with fewer than two fields or a last field
// that is not a finite number. (A sample with a trailing timestamp yields the timestamp as
// value and the value as name, so it never matches a cache metric.)
struct MetricSample {
  std::string name;
  double value = 0;
};
std::optional<MetricSample> parseMetricSample(std::string_view line);

// Derives the KV-cache hit rate and cached-block count from a metrics page. Understands the
// families of the common servers: hit-rate gauges ("*prefix_cache_hit_rate",
// "*kv_cache_hit_rate", as a fraction or a percent), hit/query/miss counters
// ("*prefix_cache_hits", "*prefix_cache_queries", "*cache_misses", ...), LMCache block
// gauges ("lmcache*block*", "lmcache*cached*", "lmcache*usage*") and GPU KV-cache usage
// ("*gpu_cache_usage_perc", "*kv_cache_usage*"), from which a block figure is derived when
// no block gauge is present. Names are compared case-insensitively.
KVMetrics extractKVFromMetrics(std::string_view text);

// The hit-rate override: value trimmed; empty, not a number or negative -> 0; above 100 ->
// 100; else the value.
double parseKvCacheHitRate(std::string_view value);

// parseKvCacheHitRate of ORVANE_KV_CACHE_HIT_RATE (0 when unset).
double kvCacheHitRate();

}  // namespace agent::telemetry
