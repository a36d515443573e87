/*
 * Checks how the text of a Prometheus metrics page is boiled down to two cache figures, a hit rate
 * in percent and a number of cached blocks. parseMetricSample splits one line into name and value;
 * extractKVFromMetrics sorts the samples of a page by pieces of their names and then picks the
 * figures by a fixed precedence. The last two tests cover the hit rate given by an environment
 * variable, which is read as a percentage and capped at 100. No server is involved.
 */
#include "telemetry/inference_metrics.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/scoped_env.hpp"

namespace agent::telemetry {
namespace {

// The last field is the value and the field before it, cut at its label braces, is the name. That
// rule explains the timestamp row, and a last field that is no finite number gives no sample.
TEST(MetricSample, NameAndValue) {
  struct Case {
    std::string line;
    bool ok;
    std::string name;
    double value;
  };
  const std::vector<Case> cases = {
      {"vllm:gpu_cache_usage_perc{model_name=\"m\"} 0.37", true, "vllm:gpu_cache_usage_perc", 0.37},
      {"plain_metric 12", true, "plain_metric", 12},
      {"spaced   \t metric_x{a=\"b\",c=\"d\"}    3e2", true, "metric_x", 300},
      // A trailing timestamp becomes the value, the real value the name.
      {"cache_hits_total 42 1712345678000", true, "42", 1712345678000.0},
      {"lonely", false, "", 0},
      {"metric_without_number abc", false, "", 0},
      {"metric_nan NaN", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto sample = parseMetricSample(c.line);
    ASSERT_EQ(sample.has_value(), c.ok);
    // Without a sample there is nothing to dereference below.
    if (!c.ok) continue;
    EXPECT_EQ(sample->name, c.name);
    EXPECT_DOUBLE_EQ(sample->value, c.value);
  }
}

// hit_rate is a percentage from 0 to 100, blocks a whole number; 0 stands for not known in both.
struct ExtractCase {
  std::string name;
  std::string text;
  double hit_rate;
  std::int64_t blocks;
};

// Hit rate precedence: a gauge above 0 wins, the last one on the page counting; up to 1 it is a
// fraction, above that a percentage capped at 100. Otherwise it is hits over queries, or without
// queries hits over hits plus misses. Counters are summed over label sets first: (10 + 20) / (50 +
// 70) = 25 percent. Hits alone give 10 / (10 + 0) = 100 percent.
TEST(ExtractKVFromMetrics, Classification) {
  // Blocks: the largest block candidate wins if it is above 0, so 2.5 and 1.4 give 3. Otherwise
  // the last usage gauge is scaled by its size: up to 1 it is a fraction of 10000 (0.37 gives
  // 3700), up to 100 a percentage (45 gives 4500), and above that a count that is rounded (5000.4
  // gives 5000).
  const std::vector<ExtractCase> cases = {
      {"hit-rate gauge as a fraction",
       "# HELP vllm:gpu_prefix_cache_hit_rate GPU prefix cache block hit rate.\n"
       "# TYPE vllm:gpu_prefix_cache_hit_rate gauge\n"
       "vllm:gpu_prefix_cache_hit_rate{model_name=\"llama\"} 0.42\n",
       42, 0},
      {"hit-rate gauge as a percent", "kv_cache_hit_rate 37.5\n", 37.5, 0},
      {"hit-rate gauge of exactly 1 is 100 percent", "kv_cache_hit_rate 1\n", 100, 0},
      {"hit-rate gauge above 100 is capped", "prefix_cache_hit_rate 250\n", 100, 0},
      {"later gauge replaces the earlier", "kv_cache_hit_rate 0.9\nkv_cache_hit_rate 0.1\n", 10, 0},
      {"prefix hits over queries (vLLM v1 counters)",
       "# TYPE vllm:prefix_cache_queries counter\n"
       "vllm:prefix_cache_queries_total{engine=\"0\",model_name=\"m\"} 120\n"
       "vllm:prefix_cache_hits_total{engine=\"0\",model_name=\"m\"} 30\n",
       25, 0},
      {"hits over hits plus misses", "kv_cache_hits 30\nkv_cache_misses 90\n", 25, 0},
      {"generic cache hit and miss counters",
       "server_cache_hit_total 3\nserver_cache_miss_total 1\n", 75, 0},
      {"queries take precedence over misses",
       "prefix_cache_hits 30\nprefix_cache_queries 60\nprefix_cache_misses 1000\n", 50, 0},
      {"counters summed over label sets",
       "prefix_cache_hits{gpu=\"0\"} 10\nprefix_cache_hits{gpu=\"1\"} 20\n"
       "prefix_cache_queries{gpu=\"0\"} 50\nprefix_cache_queries{gpu=\"1\"} 70\n",
       25, 0},
      {"zero gauge falls back to the counters",
       "prefix_cache_hit_rate 0\nprefix_cache_hits 30\nprefix_cache_queries 120\n", 25, 0},
      {"negative gauge falls back to the counters",
       "kv_cache_hit_rate -3\nkv_cache_hits 1\nkv_cache_misses 1\n", 50, 0},
      {"gpu cache usage fraction becomes blocks", "vllm:gpu_cache_usage_perc 0.37\n", 0, 3700},
      {"kv cache usage (llama.cpp ratio)", "llamacpp:kv_cache_usage_ratio 0.25\n", 0, 2500},
      {"usage above 1 is a percent", "gpu_cache_usage_perc 45\n", 0, 4500},
      {"usage above 100 is a count", "kv_cache_usage 5000.4\n", 0, 5000},
      {"usage of 0 or less gives no blocks", "gpu_cache_usage_perc -1\n", 0, 0},
      {"later usage replaces the earlier", "gpu_cache_usage_perc 0.5\ngpu_cache_usage_perc 0.1\n",
       0, 1000},
      {"lmcache block gauge overrides usage",
       "vllm:gpu_cache_usage_perc 0.37\nlmcache:local_cache_blocks 1234\n", 0, 1234},
      {"largest block candidate wins, halves round away from zero",
       "lmcache:num_cached_blocks 2.5\nlmcache:cached_tokens 1.4\n", 0, 3},
      {"lmcache usage is a block candidate", "lmcache:local_cache_usage 812\n", 0, 812},
      {"block-named gpu cache usage is a block candidate",
       "gpu_cache_usage_blocks 77\ngpu_cache_usage_perc 0.5\n", 0, 77},
      {"num_ kv cache usage is a block candidate", "sglang:kv_cache_usage_num_tokens 900\n", 0,
       900},
      {"zero block candidate does not hide the usage",
       "lmcache:num_cached_blocks 0\ngpu_cache_usage_perc 0.2\n", 0, 2000},
      {"names compared case-insensitively",
       "VLLM:GPU_PREFIX_CACHE_HIT_RATE 0.5\nVLLM:GPU_CACHE_USAGE_PERC 0.01\n", 50, 100},
      {"comments and unrelated metrics ignored",
       "# prefix_cache_hit_rate 0.99\n"
       "vllm:num_requests_running 3\n"
       "vllm:time_to_first_token_seconds_bucket{le=\"0.1\"} 17\n"
       "lmcache:retrieve_requests 55\n",
       0, 0},
      {"a cache_hit_rate that is not a prefix or kv gauge counts nowhere",
       "sglang:cache_hit_rate 0.8\n", 0, 0},
      {"kv_cache_hit names with miss in them are not hits",
       "kv_cache_hit_miss_total 5\nkv_cache_hits 5\nkv_cache_misses 5\n", 50, 0},
      {"sample with a timestamp is misread and ignored",
       "prefix_cache_hit_rate 0.5 1712345678000\n", 0, 0},
      {"hits without queries or misses", "prefix_cache_hits 10\n", 100, 0},
      {"CRLF lines and blank lines", "\r\n  kv_cache_hit_rate 0.3\r\n\r\n", 30, 0},
      {"empty page", "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto kv = extractKVFromMetrics(c.text);
    // The rate is the result of floating-point steps, so it is compared with a few units of
    // tolerance; the block count has to match exactly.
    EXPECT_DOUBLE_EQ(kv.hit_rate, c.hit_rate);
    EXPECT_EQ(kv.blocks_cached, c.blocks);
  }
}

// A realistic page with labels, help texts and unrelated metrics between the useful lines. The
// HELP and TYPE lines repeat the metric names and must not be counted as samples.
TEST(ExtractKVFromMetrics, FullVllmPage) {
  const std::string page =
      "# HELP vllm:num_requests_running Number of requests currently running on GPU.\n"
      "# TYPE vllm:num_requests_running gauge\n"
      "vllm:num_requests_running{model_name=\"Qwen/Qwen2.5-7B\"} 2.0\n"
      "# HELP vllm:gpu_cache_usage_perc GPU KV-cache usage. 1 means 100 percent usage.\n"
      "# TYPE vllm:gpu_cache_usage_perc gauge\n"
      "vllm:gpu_cache_usage_perc{model_name=\"Qwen/Qwen2.5-7B\"} 0.0123\n"
      "# HELP vllm:gpu_prefix_cache_queries_total GPU prefix cache queries.\n"
      "# TYPE vllm:gpu_prefix_cache_queries_total counter\n"
      "vllm:gpu_prefix_cache_queries_total{model_name=\"Qwen/Qwen2.5-7B\"} 4000.0\n"
      "# HELP vllm:gpu_prefix_cache_hits_total GPU prefix cache hits.\n"
      "# TYPE vllm:gpu_prefix_cache_hits_total counter\n"
      "vllm:gpu_prefix_cache_hits_total{model_name=\"Qwen/Qwen2.5-7B\"} 1000.0\n"
      "vllm:prompt_tokens_total{model_name=\"Qwen/Qwen2.5-7B\"} 123456.0\n";
  auto kv = extractKVFromMetrics(page);
  // 1000 hits over 4000 queries is 25 percent, and a usage of 0.0123 of 10000 gives 123 blocks.
  EXPECT_DOUBLE_EQ(kv.hit_rate, 25);
  EXPECT_EQ(kv.blocks_cached, 123);
}

// Unlike the gauge on a metrics page, the setting is a percentage at any size: 0.5 stays 0.5 and
// is not read as 50. The whole trimmed text has to be a number, so "12%" gives 0, as does a
// negative value.
TEST(KvCacheHitRate, OverrideParsing) {
  struct Case {
    std::string value;
    double rate;
  };
  const std::vector<Case> cases = {
      {"", 0},   {"  ", 0},    {" 42 ", 42}, {"0.5", 0.5}, {"abc", 0},
      {"-1", 0}, {"100", 100}, {"150", 100}, {"12%", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_DOUBLE_EQ(parseKvCacheHitRate(c.value), c.rate);
  }
}

// The variable is read again on each call: three settings in a row give three different results
// within one process. A value that is not set counts as 0.
TEST(KvCacheHitRate, ReadsTheEnvironment) {
  testing::ScopedEnv env(std::string(kKvCacheHitRateEnv), "150");
  EXPECT_DOUBLE_EQ(kvCacheHitRate(), 100);
  env.set(" 17.5\n");
  EXPECT_DOUBLE_EQ(kvCacheHitRate(), 17.5);
  env.set(std::nullopt);
  EXPECT_DOUBLE_EQ(kvCacheHitRate(), 0);
}

}  // namespace
}  // namespace agent::telemetry
