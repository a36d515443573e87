/*
 * Reduces a Prometheus text page to a cache hit rate and a block count. Each line is parsed into a
 * name and a value, filtered by name fragments and fed to an accumulator, which sorts samples into
 * gauges, counters and block figures. Only after the last line are the two results derived,
 * because the best available source is known only then. A separate pair of functions reads a hit
 * rate from the environment.
 */
#include "telemetry/inference_metrics.hpp"

#include <cmath>
#include <cstdlib>
#include <initializer_list>

#include "core/text.hpp"
#include "telemetry/gpu_parse.hpp"

namespace agent::telemetry {
namespace {

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool containsAny(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (auto part : parts) {
    if (contains(text, part)) return true;
  }
  return false;
}

// Rounds half away from zero, clamped to the int64 range.
std::int64_t roundToInt(double v) {
  double r = std::round(v);
  if (r >= 9.2e18) return INT64_MAX;
  if (r <= -9.2e18) return INT64_MIN;
  return static_cast<std::int64_t>(r);
}

bool isKvMetric(std::string_view name) {
  for (auto needle : kKvMetricNeedles) {
    if (contains(name, needle)) return true;
  }
  return contains(name, "kv_cache_usage");
}

bool isLmcacheBlockMetric(std::string_view name) {
  return contains(name, "lmcache") && containsAny(name, {"block", "cached", "usage"});
}

bool isCompanion(std::string_view name) {
  return containsAny(
             name, {"prefix_cache_queries", "prefix_cache_miss", "kv_cache_miss", "cache_miss"}) ||
         isLmcacheBlockMetric(name);
}

// Collects the samples of one page. Counters are summed over all label sets, block figures keep
// their maximum, and the rate and usage gauges keep the last value seen.
struct Accumulator {
  std::optional<double> gauge_rate;
  double hits = 0;
  double queries = 0;
  double misses = 0;
  std::int64_t blocks = 0;
  bool blocks_seen = false;
  std::optional<double> cache_usage;

  void blockCandidate(double v) {
    auto b = roundToInt(v);
    // Only a figure above 0 sets blocks_seen, so a block gauge of 0 still lets blockCount fall
    // back to cache_usage.
    if (b > blocks) {
      blocks = b;
      blocks_seen = true;
    }
  }

  // The first matching branch takes the sample, so the order matters: specific names come before
  // the general fragments they contain. Names must already be lower case.
  void add(std::string_view name, double v) {
    if (containsAny(name, {"prefix_cache_hit_rate", "kv_cache_hit_rate"})) {
      double rate = v;
      if (v <= 0) {
        rate = 0;
      } else if (v <= 1) {
        // Values up to 1 are read as fractions, so 0.85 becomes 85 and exactly 1 becomes 100.
        rate = v * 100;
      } else if (v > 100) {
        rate = 100;
      }
      gauge_rate = rate;
    } else if (contains(name, "prefix_cache_hit") && !containsAny(name, {"queries", "rate"})) {
      hits += v;
    } else if (contains(name, "kv_cache_hit") && !containsAny(name, {"rate", "miss"})) {
      hits += v;
    } else if (contains(name, "cache_hit") && !containsAny(name, {"rate", "miss", "queries"})) {
      hits += v;
    } else if (contains(name, "prefix_cache_queries")) {
      queries += v;
    } else if (containsAny(name, {"prefix_cache_miss", "kv_cache_miss", "cache_miss"})) {
      misses += v;
    } else if (isLmcacheBlockMetric(name)) {
      blockCandidate(v);
    } else if (containsAny(name, {"gpu_cache_usage", "kv_cache_usage"})) {
      // A usage name that mentions blocks or a number carries a count, not a share, and is treated
      // as a block figure.
      if (containsAny(name, {"block", "num_"})) {
        blockCandidate(v);
      } else {
        cache_usage = v;
      }
    }
  }

  // Prefers a positive gauge, then hits over queries, then hits over hits plus misses. With 30
  // hits, either 40 queries or 10 misses gives 75. A gauge of 0 does not block the counters.
  double hitRate() const {
    double rate = 0;
    if (gauge_rate && *gauge_rate > 0) {
      rate = *gauge_rate;
    } else if (queries > 0) {
      rate = hits / queries * 100;
    } else if (hits + misses > 0) {
      rate = hits / (hits + misses) * 100;
    }
    if (std::isnan(rate)) rate = 0;  // only from sums that overflowed to infinity
    if (rate > 100) rate = 100;
    // Negative samples are not filtered out when they are summed, so the ratio can fall below 0.
    if (rate < 0) rate = 0;
    return rate;
  }

  // Without a block figure, the usage is scaled so that fraction and percent agree: 0.25 * 10000
  // and 25 * 100 both give 2500. Above 100 the value itself is taken as the count.
  std::int64_t blockCount() const {
    if (blocks_seen) return blocks;
    if (!cache_usage) return 0;
    double u = *cache_usage;
    if (u <= 0) return 0;
    if (u <= 1) return roundToInt(u * 10000);
    if (u <= 100) return roundToInt(u * 100);
    return roundToInt(u);
  }
};

}  // namespace

std::optional<MetricSample> parseMetricSample(std::string_view line) {
  auto fields = splitFields(line);
  if (fields.size() < 2) return std::nullopt;
  auto value = parseFloatText(fields.back());
  if (!value) return std::nullopt;
  auto name = fields[fields.size() - 2];
  // Without a '{', find returns npos and the whole field is the name.
  return MetricSample{std::string(name.substr(0, name.find('{'))), *value};
}

KVMetrics extractKVFromMetrics(std::string_view text) {
  Accumulator acc;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = core::trimSpace(text.substr(0, nl));
    // The text is advanced before any of the continue statements below, otherwise a skipped line
    // would be read forever.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty() || line.front() == '#') continue;
    auto sample = parseMetricSample(line);
    if (!sample) continue;
    // The fragments it is compared with are lower case.
    auto name = core::toLowerAscii(sample->name);
    if (!isKvMetric(name) && !isCompanion(name)) continue;
    acc.add(name, sample->value);
  }
  return KVMetrics{acc.hitRate(), acc.blockCount()};
}

double parseKvCacheHitRate(std::string_view value) {
  auto v = parseFloatText(core::trimSpace(value));
  if (!v || *v < 0) return 0;
  return *v > 100 ? 100 : *v;
}

double kvCacheHitRate() {
  // getenv needs a null-terminated name, which a string_view does not promise, so a temporary
  // string is built. The returned pointer refers to the environment, not to that temporary.
  const char* value = std::getenv(std::string(kKvCacheHitRateEnv).c_str());
  return value ? parseKvCacheHitRate(value) : 0;
}

}  // namespace agent::telemetry
