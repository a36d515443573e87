/*
 * Fetches the metrics page of inference servers on this host over HTTP and reduces it to cache
 * figures. A port text is normalised, checked and placed in a loopback URL; the page body then
 * goes to the metrics parser. Single probes report errors, while the call over several ports skips
 * failed servers and merges the rest. If none answers, the hit rate comes from the environment
 * instead.
 */
#include "telemetry/inference_probe.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/text.hpp"
#include "telemetry/gpu_parse.hpp"

namespace agent::telemetry {
namespace {

void removePrefix(std::string_view& text, std::string_view prefix) {
  if (text.substr(0, prefix.size()) == prefix) text.remove_prefix(prefix.size());
}

// Only a plain decimal port is put into the URL, so the target can never leave 127.0.0.1
// (a text such as "80@example.com" would otherwise become user info and a foreign host).
bool isPortNumber(std::string_view text) {
  // The largest port, 65535, has five digits, so longer texts are refused, including ones padded
  // with zeros.
  if (text.empty() || text.size() > 5) return false;
  // parseIntText alone would also accept a sign, as in "+80".
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  auto port = parseIntText(text);
  return port && *port >= 1 && *port <= 65535;
}

}  // namespace

core::HttpClientOptions metricsClientOptions() {
  core::HttpClientOptions options;
  options.connect_timeout = std::chrono::seconds(2);
  options.timeout = std::chrono::seconds(3);
  // Following a redirect could take the request to another host, away from the loopback address it
  // was built for.
  options.redirects = core::RedirectPolicy::kNone;
  options.max_body_bytes = kMaxMetricsBodyBytes;
  options.truncate_body = true;
  options.use_env_proxy = false;
  return options;
}

InferenceProbe::InferenceProbe(core::HttpClientOptions options) : client_(std::move(options)) {}

// The context and URL are taken by value because a coroutine can outlive the caller's temporaries
// while it is suspended.
boost::asio::awaitable<core::Result<std::string>> InferenceProbe::scrapePrometheusMetrics(
    core::Context ctx, std::string url) const {
  core::HttpRequest req;
  req.method = "GET";
  req.url = std::move(url);
  auto res = co_await client_.request(ctx, std::move(req));
  if (!res) co_return core::fail(res.error());
  if (res->status != 200) {
    co_return core::failf(core::Errc::kHttpStatus, "metrics scrape: HTTP {}", res->status);
  }
  co_return std::move(res->body);
}

boost::asio::awaitable<core::Result<KVMetrics>> InferenceProbe::probeVLLMMetrics(
    core::Context ctx, std::string host_port) const {
  // A view into host_port, which lives in the coroutine's own frame and so stays valid while the
  // port is in use.
  std::string_view port = core::trimSpace(host_port);
  removePrefix(port, "http://127.0.0.1:");
  removePrefix(port, "127.0.0.1:");
  removePrefix(port, ":");
  if (port.empty()) co_return core::fail(core::Errc::kInvalidArgument, "empty port");
  if (!isPortNumber(port)) {
    co_return core::failf(core::Errc::kInvalidArgument, "invalid port {}", core::quote(port));
  }
  auto body =
      co_await scrapePrometheusMetrics(ctx, fmt::format("http://127.0.0.1:{}/metrics", port));
  if (!body) co_return core::fail(body.error());
  co_return extractKVFromMetrics(*body);
}

// The servers are asked one after another, so the waiting times add up.
boost::asio::awaitable<KVMetrics> InferenceProbe::kvMetricsFromInstances(
    core::Context ctx, std::vector<std::string> ports) const {
  KVMetrics best;
  bool any = false;
  for (auto& port : ports) {
    // An ended context stops the loop, but figures already collected are still returned.
    if (ctx.done()) break;
    auto metrics = co_await probeVLLMMetrics(ctx, std::move(port));
    if (!metrics) continue;  // a server that does not answer simply has no figures
    // The two maxima are independent, so the result may combine the blocks of one server with the
    // hit rate of another.
    best.blocks_cached = std::max(best.blocks_cached, metrics->blocks_cached);
    best.hit_rate = std::max(best.hit_rate, metrics->hit_rate);
    any = true;
  }
  // The environment counts only when no server answered. One that answered with a hit rate of 0
  // keeps that 0.
  if (!any) co_return KVMetrics{kvCacheHitRate(), 0};
  co_return best;
}

}  // namespace agent::telemetry
