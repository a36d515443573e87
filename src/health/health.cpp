/*
 * Serves health, metrics, status and shutdown requests over HTTP on a loopback address. Other
 * parts of the agent write figures into Stats and the status board, and the handlers only read
 * them and render text, apart from marking the board viewed. Endpoint::listen settles the address,
 * registers the routes with copies of what they need and then opens the listener, so a board has
 * to be attached before that call. Each handler checks the Host header before doing anything else,
 * and the shutdown route also demands the control token.
 */
#include "health/health.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>

#include "client/records_json.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "health/status_render.hpp"

namespace agent::health {

namespace log = core::log;

Stats& Stats::global() {
  // A function-local static is built on first use, and the language makes that initialisation
  // thread-safe.
  static Stats stats;
  return stats;
}

void Stats::touchHeartbeat() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  last_heartbeat_.store(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

void Stats::storeResources(const client::Snapshot& snapshot) {
  // Each call publishes a fresh immutable copy. A reader that already loaded the previous snapshot
  // keeps it alive through its own shared_ptr.
  latest_.store(std::make_shared<const client::Snapshot>(snapshot));
}

std::shared_ptr<const client::Snapshot> Stats::latestResources() const { return latest_.load(); }

void Stats::reset() {
  // Four separate stores: a concurrent reader can see some figures reset and others not yet.
  jobs_running_.store(0);
  relay_pending_.store(0);
  last_heartbeat_.store(0);
  latest_.store(nullptr);
}

std::string healthDocument(const Stats& stats, const std::string& version) {
  // Keys of the document and of "stats" in sorted order (the snapshot keeps its record
  // order); strings escaped the HTML-safe way (<, >, & as \u003c ...).
  std::string out = "{\"resources\":";
  // Loaded once, so the null test and the rendering see the same snapshot even if storeResources
  // runs in between.
  if (auto snap = stats.latestResources()) {
    out += core::json::canonicalRecord(client::toJson(*snap));
  } else {
    out += "null";
  }
  // Doubled braces are fmt's escape for literal ones. With 2 jobs and a heartbeat at 100 this
  // appends ,"stats":{"jobs_running":2,"last_heartbeat_unix":100,"relay_pending":0}.
  out += fmt::format(
      ",\"stats\":{{\"jobs_running\":{},\"last_heartbeat_unix\":{},\"relay_pending\":{}}}",
      stats.jobsRunning(), stats.lastHeartbeat(), stats.relayPending());
  out += ",\"status\":\"ok\",\"version\":";
  core::json::appendCanonicalString(out, version);
  out += "}\n";
  return out;
}

std::string metricsPage(const Stats& stats) {
  // The text ends with a newline, which lets metricsRoute append the board's metrics directly.
  return fmt::format(
      "# HELP orvane_jobs_running Active tenant jobs\n"
      "# TYPE orvane_jobs_running gauge\n"
      "orvane_jobs_running {}\n"
      "# HELP orvane_relay_pending Relay jobs pending\n"
      "# TYPE orvane_relay_pending gauge\n"
      "orvane_relay_pending {}\n",
      stats.jobsRunning(), stats.relayPending());
}

bool shutdownAuthorized(const std::string& control_token,
                        const std::optional<std::string>& authorization) {
  std::string presented = authorization.value_or("");
  // "Bearer abc" and a bare "abc" both yield "abc". The prefix match is case-sensitive, so "bearer
  // abc" is compared whole.
  if (presented.size() > 6 && presented.starts_with("Bearer ")) presented = presented.substr(7);
  std::string_view value = core::trimSpace(presented);
  // Without this test an unset control token would equal a missing header, which also becomes an
  // empty string, and the request would be authorised.
  if (control_token.empty()) return false;
  return core::constantTimeEquals(control_token, value);
}

namespace {

bool isLoopbackHost(std::string_view host) {
  // Used for the configured listen address, not for request headers. The spelling has to match
  // exactly, so "Localhost" is not accepted here.
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

// Splits "host:port" (IPv6 in brackets); nullopt when malformed.
std::optional<std::pair<std::string, unsigned short>> splitHostPort(std::string_view addr) {
  // The last colon separates the port, so "[::1]:8765" splits into "[::1]" and "8765"; the
  // brackets are then stripped to leave "::1".
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(addr.substr(0, colon));
  std::string_view port_text = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // Five digits at most keep the sum at or below 99999, so it cannot overflow before the range
  // check. Port 0 passes.
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  return std::make_pair(host, static_cast<unsigned short>(port));
}

core::ServerResponse plain(int status, std::string_view message) {
  return core::ServerResponse::text(status, std::string(message) + "\n");
}

// Applies the same digit and range rules as splitHostPort, but only reports validity.
bool isPort(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  unsigned port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  return port <= 65535;
}

bool isIpv4Loopback(const std::string& host) {
  in_addr a{};
  return ::inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

bool isIpv6Loopback(const std::string& host) {
  in6_addr a{};
  // Comparing the parsed address rather than the text also accepts longer spellings such as
  // "0:0:0:0:0:0:0:1".
  return ::inet_pton(AF_INET6, host.c_str(), &a) == 1 && IN6_IS_ADDR_LOOPBACK(&a);
}

}  // namespace

bool isLoopbackHostHeader(std::string_view value) {
  std::string_view host = value;
  std::string_view port;
  bool bracketed = false;
  if (host.starts_with('[')) {
    // Brackets must be closed, and only a colon with a valid port may follow them: "[::1]:8765"
    // passes, while "[::1]x" and "[::1]:" fail.
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view after = host.substr(close + 1);
    host = host.substr(1, close - 1);
    bracketed = true;
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
      if (!isPort(port)) return false;
    }
  } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
    // This is the first colon, so an unbracketed "::1" leaves ":1" as the port and is refused by
    // isPort.
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
    if (!isPort(port)) return false;
  }
  const std::string name(host);
  if (bracketed) return isIpv6Loopback(name);
  return core::toLowerAscii(name) == "localhost" || isIpv4Loopback(name);
}

std::optional<core::ServerResponse> refuseForeignHost(const core::ServerRequest& req) {
  std::optional<std::string> host;
  int count = 0;
  for (const auto& [name, value] : req.headers) {
    if (core::toLowerAscii(name) != "host") continue;
    // Header names are compared without regard to case, and repeats count even when their values
    // are identical.
    ++count;
    host = value;
  }
  // The count is tested first, which guarantees that host holds a value when it is dereferenced.
  if (count != 1 || core::trimSpace(*host).empty())
    return plain(400, "missing or repeated Host header");
  if (!isLoopbackHostHeader(core::trimSpace(*host))) return plain(403, "host not allowed");
  return std::nullopt;
}

std::string effectiveListenAddress(const std::string& configured) {
  std::string addr(core::trimSpace(configured));
  if (addr.empty()) return kDefaultAddr;
  auto parts = splitHostPort(addr);
  // An address without a port or with an empty host, such as ":8765", also falls back to the
  // default, so this function does not return a configured address that splitHostPort rejects.
  if (!parts || !isLoopbackHost(parts->first)) {
    log::warn("health address is not a loopback address; using the default",
              {{log::keys::kAddr, addr}, {"default", kDefaultAddr}});
    return kDefaultAddr;
  }
  return addr;
}

core::HttpHeaders statusPageHeaders() {
  return {
      {"Content-Type", "text/html; charset=utf-8"}, {"Content-Security-Policy", statusPageCsp()},
      {"X-Content-Type-Options", "nosniff"},        {"Cache-Control", "no-store"},
      {"Referrer-Policy", "no-referrer"},           {"X-Frame-Options", "DENY"}};
}

core::HttpHeaders statusJsonHeaders() {
  // JSON needs no scripts, styles or images, so its policy forbids loading anything;
  // frame-ancestors does the work of forbidding framing.
  return {{"Content-Type", "application/json"},
          {"Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'"},
          {"X-Content-Type-Options", "nosniff"},
          {"Cache-Control", "no-store"},
          {"Referrer-Policy", "no-referrer"}};
}

namespace {

core::HttpServerOptions serverOptions() {
  core::HttpServerOptions o;
  o.max_connections = kMaxConnections;
  return o;
}

}  // namespace

// Only stores its arguments; nothing is served until listen(). Stats is held by reference and must
// outlive the endpoint.
Endpoint::Endpoint(boost::asio::any_io_executor executor, std::string control_token,
                   std::string version, std::function<void()> shutdown, Stats& stats)
    : server_(std::make_unique<core::HttpServer>(executor, serverOptions())),
      control_token_(std::move(control_token)),
      version_(std::string(core::trimSpace(version))),
      shutdown_(std::move(shutdown)),
      stats_(stats) {}

Endpoint::~Endpoint() { close(); }

namespace {

// The handlers are coroutines, so the request and strings are taken by value and live in the
// coroutine frame across suspensions. Stats and the board are raw pointers that must stay valid
// while requests run.
boost::asio::awaitable<core::ServerResponse> healthRoute(core::ServerRequest req,
                                                         const Stats* stats, std::string version) {
  if (auto refusal = refuseForeignHost(req)) co_return std::move(*refusal);
  auto resp = core::ServerResponse::json(200, healthDocument(*stats, version));
  co_return resp;
}

boost::asio::awaitable<core::ServerResponse> metricsRoute(core::ServerRequest req,
                                                          const Stats* stats, StatusBoard* board) {
  if (auto refusal = refuseForeignHost(req)) co_return std::move(*refusal);
  core::ServerResponse resp;
  resp.status = 200;
  resp.headers.emplace_back("Content-Type", "text/plain; version=0.0.4");
  resp.body = metricsPage(*stats);
  // Without a board the page consists of the fixed lines alone.
  if (board) {
    board->markViewed();
    // The temporary shared_ptr from snapshot() lives until the end of this full expression, which
    // keeps the dereferenced snapshot valid during the call.
    resp.body += extendedMetrics(*board->snapshot(), board->jobStarts(), board->jobFailures(),
                                 board->relayDialerStreams(), board->relayLongPollRequests());
  }
  co_return resp;
}

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The page or its JSON: GET and HEAD only, after the Host check.
boost::asio::awaitable<core::ServerResponse> statusRoute(core::ServerRequest req,
                                                         const Stats* stats, StatusBoard* board,
                                                         std::string version, bool html) {
  if (auto refusal = refuseForeignHost(req)) co_return std::move(*refusal);
  if (req.method != "GET" && req.method != "HEAD") co_return plain(405, "method not allowed");
  // Placed after both refusals, so a rejected request does not count as a view.
  board->markViewed();
  // view.snapshot is a raw pointer into this object, so the local shared_ptr must live until the
  // body has been rendered.
  const auto snapshot = board->snapshot();
  StatusView view;
  view.snapshot = snapshot.get();
  view.events = board->events();
  view.last_heartbeat_unix = stats->lastHeartbeat();
  view.now_unix = unixNow();
  view.version = std::move(version);
  core::ServerResponse resp;
  resp.status = 200;
  resp.headers = html ? statusPageHeaders() : statusJsonHeaders();
  resp.body = html ? statusPageHtml(view) : statusJson(view);
  co_return resp;
}

boost::asio::awaitable<core::ServerResponse> shutdownRoute(core::ServerRequest req,
                                                           std::string token,
                                                           std::function<void()> shutdown) {
  if (auto refusal = refuseForeignHost(req)) co_return std::move(*refusal);
  if (req.method != "POST") co_return plain(405, "method not allowed");
  // The token is checked before the callback, so only an authorised caller can learn through the
  // 503 that shutdown is unavailable.
  if (!shutdownAuthorized(token, req.header("Authorization"))) {
    co_return plain(401, "unauthorized");
  }
  if (!shutdown) co_return plain(503, "shutdown unavailable");
  // The answer goes out first; the shutdown runs in a task of its own.
  auto ex = co_await boost::asio::this_coro::executor;
  // post queues the call instead of running it inline. The lambda owns the callback, so it does
  // not depend on this coroutine's frame.
  boost::asio::post(ex, [fn = std::move(shutdown)] { fn(); });
  co_return core::ServerResponse{202, {}, ""};
}

// Unknown paths: the server's own 404, once the Host header has passed.
boost::asio::awaitable<core::ServerResponse> notFound(core::ServerRequest req) {
  if (auto refusal = refuseForeignHost(req)) co_return std::move(*refusal);
  co_return plain(404, "404 page not found");
}

}  // namespace

core::Result<unsigned short> Endpoint::listen(const std::string& addr) {
  std::string effective = effectiveListenAddress(addr);
  auto parts = splitHostPort(effective);
  if (!parts) {
    core::Error e(core::Errc::kInvalidArgument, fmt::format("invalid address {}", effective));
    log::warn("health server stopped", {{log::keys::kError, e}});
    return core::fail(e);
  }
  // The handlers capture these locals by value instead of the endpoint itself.
  const Stats* stats = &stats_;
  std::string version = version_;
  server_->route("*", "/health", [stats, version](core::ServerRequest req) {
    return healthRoute(std::move(req), stats, version);
  });
  // The pointer is read once here, so attaching a board after listen() changes no route.
  StatusBoard* board = board_;
  server_->route("*", "/metrics", [stats, board](core::ServerRequest req) {
    return metricsRoute(std::move(req), stats, board);
  });
  // Without a board these two paths stay unregistered and get the fallback's 404.
  if (board) {
    server_->route("*", "/", [stats, board, version](core::ServerRequest req) {
      return statusRoute(std::move(req), stats, board, version, true);
    });
    server_->route("*", "/status.json", [stats, board, version](core::ServerRequest req) {
      return statusRoute(std::move(req), stats, board, version, false);
    });
  }
  std::string token = control_token_;
  std::function<void()> shutdown = shutdown_;
  server_->route("*", "/control/shutdown", [token, shutdown](core::ServerRequest req) {
    return shutdownRoute(std::move(req), token, shutdown);
  });
  server_->fallback([](core::ServerRequest req) { return notFound(std::move(req)); });
  // The name is replaced by a literal IPv4 address, so listening on "localhost" does not depend on
  // name resolution.
  std::string host = parts->first == "localhost" ? "127.0.0.1" : parts->first;
  // Called after all routes and the fallback are registered, so the first connection already finds
  // them.
  auto port = server_->listen(host, parts->second);
  if (!port) {
    log::warn("health server stopped", {{log::keys::kError, port.error()}});
    return port;
  }
  log::info("agent health listening", {{log::keys::kAddr, fmt::format("{}:{}", host, *port)}});
  return port;
}

void Endpoint::close() {
  // The destructor calls this too, so an explicit close() is followed by a second one at
  // destruction.
  if (server_) server_->close();
}

}  // namespace agent::health
