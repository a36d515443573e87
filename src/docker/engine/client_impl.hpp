#pragma once

// Private: the client's request machinery, shared by the operation files.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/http_types.hpp"
#include "docker/engine/engine.hpp"
#include "docker/engine/http.hpp"
#include "docker/engine/pool.hpp"
#include "docker/engine/transport.hpp"

namespace agent::docker::engine {

struct Request {
  std::string method = "GET";
  std::string path;   // escaped, without the version prefix: "/containers/x/json"
  std::string query;  // escaped "a=b&c=d" or empty
  core::HttpHeaders headers;
  std::optional<std::string> body;          // sent with Content-Length
  std::shared_ptr<BodySource> body_source;  // sent chunked
  bool versioned = true;
  // Bounded by ClientOptions::request_timeout (+ extra_timeout); false: only the context.
  bool bounded = true;
  std::chrono::milliseconds extra_timeout{0};
  bool upgrade = false;      // Connection: Upgrade / Upgrade: tcp
  bool pass_errors = false;  // hand answers >= 400 back instead of classifying them
};

// One request on one connection: the head has been read. Its body is read through the reader;
// finish() hands a reusable connection back to the pool; destroying it closes the connection.
struct Exchange {
  Exchange() = default;
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  Context ctx;       // the caller's context
  Context call_ctx;  // with the call's time-out
  std::string what;  // "GET /v1.41/containers/x/json" for error texts
  std::shared_ptr<Connection> conn;
  std::unique_ptr<ResponseReader> reader;
  core::Subscription close_sub;
  std::shared_ptr<PoolState> pool;
  std::uint64_t client_id = 0;
  std::size_t max_idle = 0;

  int status() const { return reader->head().status; }
  // The error to report for a failure seen while reading: the context's error when it ended,
  // a time-out when the call's deadline passed, else e prefixed with `what`.
  core::Error mapError(const core::Error& e) const;
  // Reads the whole body (bounded) and finishes.
  [[nodiscard]] Task<Result<std::string>> readAll(std::size_t max_bytes);
  void finish();
};

struct Response {
  int status = 0;
  core::HttpHeaders headers;
  std::string body;
};

struct Client::Impl {
  ClientOptions options;
  std::shared_ptr<Transport> transport;
  std::uint64_t id = 0;

  std::mutex mu;
  std::string version;  // negotiated or pinned
  bool have_version = false;
  std::vector<std::weak_ptr<PoolState>> pools;

  // The version prefix ("/v1.41" or ""), negotiating first when needed.
  [[nodiscard]] Task<Result<std::string>> prefix(const Context& ctx);
  [[nodiscard]] Task<Result<PingInfo>> ping(const Context& ctx);

  // Sends the request and reads the answer head. Answers >= 400 are turned into classified
  // errors (their body read, bounded). Statuses listed in `ok_extra` (e.g. 304) pass as well.
  [[nodiscard]] Task<Result<std::unique_ptr<Exchange>>> open(const Context& ctx, Request req);
  // open() + the whole body.
  [[nodiscard]] Task<Result<Response>> roundTrip(const Context& ctx, Request req);
  // roundTrip() + JSON decoding of the body.
  [[nodiscard]] Task<Result<boost::json::value>> getJson(const Context& ctx, Request req);

  void rememberPool(const std::shared_ptr<PoolState>& pool);
};

// Query building.
std::string escapeQueryValue(std::string_view v);
std::string escapePathSegment(std::string_view v);  // keeps '/', ':' and '@' (image names)
void addQuery(std::string& query, std::string_view key, std::string_view value);
std::string filtersJson(const Filters& filters);

}  // namespace agent::docker::engine
