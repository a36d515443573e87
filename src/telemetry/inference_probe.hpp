#pragma once

// Scrapes the Prometheus "/metrics" pages of inference servers that tenants' containers
// publish on loopback, for the heartbeat's KV-cache figures.

#include <cstddef>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/http_client.hpp"
#include "telemetry/inference_metrics.hpp"

namespace agent::telemetry {

// Body bytes read from one metrics page; the rest is ignored.
inline constexpr std::size_t kMaxMetricsBodyBytes = 2 * 1024 * 1024;

// The loopback client of the probe: connects within 2 s, 3 s for the whole request, follows
// no redirect, reuses no connection, cuts bodies at kMaxMetricsBodyBytes.
core::HttpClientOptions metricsClientOptions();

// Owns one HTTP client. Safe to share between tasks; must outlive every call in flight.
// Calls run on the caller's executor and end early when ctx ends (with ctx's error). The
// context and texts are taken by value, so a call may be spawned with temporaries.
class InferenceProbe {
 public:
  explicit InferenceProbe(core::HttpClientOptions options = metricsClientOptions());

  // GETs url and returns the body (at most the client's body limit; more is cut off).
  // Errors: the transport's error unchanged; a status other than 200 is Errc::kHttpStatus
  // "metrics scrape: HTTP <status>".
  [[nodiscard]] boost::asio::awaitable<core::Result<std::string>> scrapePrometheusMetrics(
      core::Context ctx, std::string url) const;

  // Scrapes "http://127.0.0.1:<port>/metrics" and extracts the KV figures. host_port is
  // a port, optionally written as ":<port>", "127.0.0.1:<port>" or "http://127.0.0.1:<port>"
  // (surrounding blanks ignored). Errors: Errc::kInvalidArgument "empty port" or
  // "invalid port <quoted>" (only decimal ports 1-65535 are dialled), or the scrape's error.
  [[nodiscard]] boost::asio::awaitable<core::Result<KVMetrics>> probeVLLMMetrics(
      core::Context ctx, std::string host_port) const;

  // Probes each port in turn and reports the largest hit rate and the largest block count
  // among the servers that answered. When none answered: the ORVANE_KV_CACHE_HIT_RATE
  // override (kvCacheHitRate) and 0 blocks. Never fails; stops probing once ctx ends.
  [[nodiscard]] boost::asio::awaitable<KVMetrics> kvMetricsFromInstances(
      core::Context ctx, std::vector<std::string> ports) const;

 private:
  core::HttpClient client_;
};

}  // namespace agent::telemetry
