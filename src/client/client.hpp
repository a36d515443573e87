#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "client/records.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/http_client.hpp"
#include "core/http_types.hpp"

namespace agent::client {

// Paths of the platform's agent API (after the base URL).
inline constexpr const char* kAgentApiPrefix = "/api/v1/agent";
inline constexpr const char* kHeartbeatPath = "/api/v1/agent/heartbeat";
inline constexpr const char* kJobsPath = "/api/v1/agent/jobs";
inline constexpr const char* kJobStatusPath = "/api/v1/agent/jobs/status";
inline constexpr const char* kRelayCompletePath = "/api/v1/agent/relay/complete";
inline constexpr const char* kModelCacheReportPath = "/api/v1/agent/model-cache/report";
inline constexpr const char* kBatchProgressPath = "/api/v1/agent/batch-jobs/progress";
inline constexpr const char* kReleaseCheckPath = "/api/v1/releases/check";

// A model manifest together with the error of its request. The manifest holds whatever could
// be decoded, also when `error` is set.
struct ManifestResult {
  ModelManifest manifest;
  std::optional<core::Error> error;
};

// The agent's client of the platform's agent API, plus the little state the heartbeat answer
// hands back (host ID, sharing policy, relay policy).
//
// Every request carries "X-Host-Key: <key>" and "Authorization: Bearer <key>"; POST requests
// also "Content-Type: application/json". Requests run on the calling coroutine's executor
// under the HTTP client's 30 s overall time-out and the caller's context; redirects are
// followed only to the same scheme, host and port. The client never retries.
//
// Results: transport errors keep their code and text; an answer with status >= 400 becomes
// "POST <path>: <status> <body>" / "GET <path>: <status> <body>" (path without query, body
// cut at 4096 bytes on a UTF-8 boundary) with Errc::kRejectedCredentials for 401 and
// Errc::kHttpStatus otherwise; a body that cannot be decoded into the expected result is an
// Errc::kProtocol error. The host key never appears in an error text: a server echoing it
// back sees it replaced by "xxxxx" (redactSecret).
//
// Thread-safe: any task may call any operation at any time. The stored state is guarded by a
// reader-writer lock that is never held during a request. The client must outlive the
// operations it started.
class Client {
 public:
  // `base_url` is the configured server URL (trailing "/" removed here); `host_key` the
  // already trimmed host key.
  Client(std::string base_url, std::string host_key,
         core::HttpClientOptions http_options = defaultHttpOptions());
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // 30 s overall time-out, same-origin redirects (at most 10), proxies from the environment.
  static core::HttpClientOptions defaultHttpOptions();

  // POST /api/v1/agent/heartbeat. On success stores the answer: a non-empty host_id replaces
  // the host ID; a policy object replaces the policy (the zero policy when it does not decode);
  // a relay_policy object replaces the relay policy; absent or null parts keep what is stored.
  [[nodiscard]] boost::asio::awaitable<core::Result<void>> heartbeat(core::Context ctx,
                                                                     HeartbeatPayload payload);

  // GET /api/v1/agent/jobs -> the listed jobs. Status >= 400: "poll jobs: <status> <body>"
  // with the whole body; undecodable answers: "decode jobs: ...".
  [[nodiscard]] boost::asio::awaitable<core::Result<std::vector<Job>>> pollJobs(core::Context ctx);

  // POST /api/v1/agent/jobs/status with the body of jobStatusBody (api_requests.hpp): job ID,
  // status, the update's lease, error message, phase detail and connection info. A refusal is
  // coded by reportRefusalErrc (api_requests.hpp), so callers can tell a report worth sending
  // again (5xx, 408, 429, transport errors) from one the platform will never take.
  [[nodiscard]] boost::asio::awaitable<core::Result<void>> reportJobStatus(core::Context ctx,
                                                                           JobStatusUpdate update);

  // GET /api/v1/agent/relay/pending?timeout=<seconds>. An empty answer body means nothing is
  // pending (both parts empty).
  [[nodiscard]] boost::asio::awaitable<core::Result<RelayPendingResponse>> relayPending(
      core::Context ctx, int timeout_seconds);

  // POST /api/v1/agent/relay/complete with every key of the completion.
  [[nodiscard]] boost::asio::awaitable<core::Result<void>> relayComplete(
      core::Context ctx, RelayCompletion completion);

  // GET /api/v1/agent/model-artifacts/<id>/manifest. An ID that is not one safe path
  // component (isSafeId) is refused with Errc::kInvalidArgument before any request.
  [[nodiscard]] boost::asio::awaitable<ManifestResult> getModelManifest(core::Context ctx,
                                                                        std::string artifact_id);

  // GET /api/v1/agent/model-peers/<id> -> the peers (empty, never absent, on success). The ID
  // is checked like getModelManifest's.
  [[nodiscard]] boost::asio::awaitable<core::Result<std::vector<ModelPeer>>> getModelPeers(
      core::Context ctx, std::string artifact_id);

  // POST /api/v1/agent/model-cache/report.
  [[nodiscard]] boost::asio::awaitable<core::Result<void>> reportModelCachePhase(
      core::Context ctx, std::string artifact_id, std::vector<std::int64_t> completed_pieces,
      std::string relay_url, std::string phase);
  [[nodiscard]] boost::asio::awaitable<core::Result<void>> reportModelCache(
      core::Context ctx, std::string artifact_id, std::vector<std::int64_t> completed_pieces,
      std::string relay_url);

  // GET /api/v1/releases/check?<releaseCheckQuery> with the stored host ID as client_id.
  [[nodiscard]] boost::asio::awaitable<core::Result<ReleaseCheckResponse>> checkReleaseUpdate(
      core::Context ctx, std::string channel, std::string platform, std::string current_version);

  // POST /api/v1/agent/batch-jobs/progress.
  [[nodiscard]] boost::asio::awaitable<core::Result<void>> reportBatchProgress(
      core::Context ctx, std::string instance_id, std::string batch_job_id,
      std::optional<std::int64_t> completed, std::optional<std::int64_t> failed,
      std::string status);

  // Stored state, read under the read lock.
  [[nodiscard]] std::string hostId() const;
  [[nodiscard]] Policy policy() const;
  [[nodiscard]] RelayPolicy relayPolicy() const;
  [[nodiscard]] bool relayBlocked(SystemTime now = std::chrono::system_clock::now()) const;

  // The base URL without trailing "/".
  [[nodiscard]] const std::string& serverBaseUrl() const { return base_url_; }
  // Sets X-Host-Key and Authorization on a request of the relay connections.
  void setRelayHeaders(core::HttpHeaders& headers) const;

 private:
  // Sends one request; the answer whatever its status.
  boost::asio::awaitable<core::Result<core::HttpResponse>> send(core::Context ctx,
                                                                std::string method,
                                                                std::string path,
                                                                std::string body) const;
  // Sends one request and turns a status >= 400 into its error; the body on success.
  boost::asio::awaitable<core::Result<std::string>> call(core::Context ctx, std::string method,
                                                         std::string path, std::string body) const;
  void storeHeartbeatResponse(const HeartbeatResponse& response);
  // The error with the host key redacted from its text.
  core::Error withoutHostKey(const core::Error& e) const;

  std::string base_url_;
  std::string host_key_;
  std::unique_ptr<core::HttpClient> http_;

  mutable std::shared_mutex mu_;
  std::string host_id_;
  Policy policy_;
  RelayPolicy relay_policy_;
};

}  // namespace agent::client
