#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "client/records.hpp"
#include "core/http_server.hpp"
#include "health/status_board.hpp"

namespace agent::health {

inline constexpr const char* kDefaultAddr = "127.0.0.1:8765";
// Connections served at once; one more is closed unanswered until a slot frees.
inline constexpr std::size_t kMaxConnections = 32;

// Process-wide figures shown by the endpoint. Lock-free: every field is an atomic, the
// snapshot is replaced as a whole.
class Stats {
 public:
  static Stats& global();

  void setJobsRunning(std::int64_t n) { jobs_running_.store(n); }
  std::int64_t jobsRunning() const { return jobs_running_.load(); }
  // Nothing in the agent feeds this figure; it stays 0.
  std::int64_t relayPending() const { return relay_pending_.load(); }
  // Stores the current Unix time as the time of the last successful heartbeat.
  void touchHeartbeat();
  void setLastHeartbeat(std::int64_t unix_seconds) { last_heartbeat_.store(unix_seconds); }
  std::int64_t lastHeartbeat() const { return last_heartbeat_.load(); }

  void storeResources(const client::Snapshot& snapshot);
  std::shared_ptr<const client::Snapshot> latestResources() const;

  void reset();  // for tests

 private:
  std::atomic<std::int64_t> jobs_running_{0};
  std::atomic<std::int64_t> relay_pending_{0};
  std::atomic<std::int64_t> last_heartbeat_{0};
  std::atomic<std::shared_ptr<const client::Snapshot>> latest_;
};

// The health document: {"resources":...,"stats":{...},"status":"ok","version":"..."} + "\n".
std::string healthDocument(const Stats& stats, const std::string& version);
// The six-line metrics page.
std::string metricsPage(const Stats& stats);

// The bearer-or-bare token check of the shutdown request (constant time).
bool shutdownAuthorized(const std::string& control_token,
                        const std::optional<std::string>& authorization);

// True for a Host header naming this machine's loopback: "localhost" (any case), an IPv4
// loopback address (127.0.0.0/8) or a bracketed IPv6 loopback address ("[::1]"), each with
// or without ":<port>". A web page that reaches the endpoint through a rebound DNS name
// sends that name, and is refused.
bool isLoopbackHostHeader(std::string_view value);
// The refusal of a request whose Host header is not a loopback name: 400 "missing or
// repeated Host header" without exactly one non-empty Host header (HTTP/1.1 requires it),
// 403 "host not allowed" for any other name; nullopt when the request may be served.
std::optional<core::ServerResponse> refuseForeignHost(const core::ServerRequest& req);

// Checks ORVANE_HEALTH_ADDR: empty -> default; a host that is not a loopback address is
// refused with a warning and the default is used instead.
std::string effectiveListenAddress(const std::string& configured);

// The headers of the owner's status page and its JSON: a strict Content-Security-Policy,
// no MIME sniffing, no caching, no framing, no referrer.
core::HttpHeaders statusPageHeaders();
core::HttpHeaders statusJsonHeaders();

// The loopback health, metrics and control endpoint. Every request, unknown paths included,
// first passes refuseForeignHost, so a page in a browser cannot read it through a DNS name
// rebound to 127.0.0.1. At most kMaxConnections connections are open at once.
//
// With a status board attached it also serves the owner's status page at "/" and its JSON at
// "/status.json" (GET and HEAD; 405 "method not allowed" otherwise), and "/metrics" gains the
// board's metrics after its fixed lines. Each read of these marks the board viewed.
class Endpoint {
 public:
  Endpoint(boost::asio::any_io_executor executor, std::string control_token, std::string version,
           std::function<void()> shutdown, Stats& stats = Stats::global());
  ~Endpoint();

  // Attaches the owner's status board (must outlive the endpoint); call before listen().
  void attachStatus(StatusBoard* board) { board_ = board; }

  // Opens the listener on addr (host:port; empty = default) and serves in the background.
  // A failure is logged as "health server stopped" and returned; the agent carries on.
  core::Result<unsigned short> listen(const std::string& addr);
  void close();

 private:
  std::unique_ptr<core::HttpServer> server_;
  std::string control_token_;
  std::string version_;
  std::function<void()> shutdown_;
  Stats& stats_;
  StatusBoard* board_ = nullptr;
};

}  // namespace agent::health
