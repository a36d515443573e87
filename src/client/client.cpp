/*
 * Talks to the platform's agent API over HTTP and remembers the host ID and policies that
 * heartbeats bring back. A request passes through send, which adds the host key headers; most
 * methods reach it through call, which also turns statuses from 400 up into errors, and then
 * decode the body. pollJobs and reportJobStatus use send directly because they shape their errors
 * differently. Error texts from the transport or the platform have the host key removed before
 * they leave. The remembered values are guarded by mu_, which is not held while a request is in
 * flight.
 */
#include "client/client.hpp"

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "client/api_requests.hpp"
#include "client/ids.hpp"
#include "client/records_json.hpp"
#include "client/redact.hpp"
#include "client/relay_policy.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace agent::client {

namespace json = boost::json;
using boost::asio::awaitable;
using core::Result;

namespace {

constexpr const char* kGet = "GET";
constexpr const char* kPost = "POST";

std::string trimTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Parses an answer body and decodes it with `decode`; parse errors read "decode <what>: ...".
template <typename T, typename Decode>
Result<T> decodeBody(const std::string& body, std::string_view what, Decode decode) {
  // Only parse errors get the "decode" prefix; what decode returns, value or error, passes through
  // unchanged.
  auto parsed = core::json::parse(body);
  if (!parsed) return core::fail(parsed.error().wrap(fmt::format("decode {}", what)));
  return decode(*parsed);
}

core::Error invalidArtifactId(std::string_view id) {
  return core::Error(core::Errc::kInvalidArgument,
                     fmt::format("invalid artifact id {}", core::quote(id)));
}

}  // namespace

Client::Client(std::string base_url, std::string host_key, core::HttpClientOptions http_options)
    : base_url_(trimTrailingSlashes(std::move(base_url))),
      host_key_(std::move(host_key)),
      http_(std::make_unique<core::HttpClient>(std::move(http_options))) {}

Client::~Client() = default;

core::HttpClientOptions Client::defaultHttpOptions() {
  core::HttpClientOptions options;
  options.timeout = std::chrono::seconds(30);
  // The host key travels in the request headers, so a redirect must not lead to another origin.
  options.redirects = core::RedirectPolicy::kSameOrigin;
  options.max_redirects = 10;
  options.use_env_proxy = true;
  return options;
}

// Transport errors may quote parts of the request. The code is kept, so callers can still branch
// on it after the text is redacted.
core::Error Client::withoutHostKey(const core::Error& e) const {
  return core::Error(e.code(), redactSecret(e.message(), host_key_));
}

void Client::setRelayHeaders(core::HttpHeaders& headers) const {
  core::setHeader(headers, "X-Host-Key", host_key_);
  core::setHeader(headers, "Authorization", "Bearer " + host_key_);
}

awaitable<Result<core::HttpResponse>> Client::send(core::Context ctx, std::string method,
                                                   std::string path, std::string body) const {
  core::HttpRequest req;
  req.url = base_url_ + path;
  setRelayHeaders(req.headers);
  // Only a POST sends its body; for another method the argument is ignored. The comparison has to
  // come before method is moved into the request below.
  if (method == kPost) {
    core::setHeader(req.headers, "Content-Type", "application/json");
    req.body = std::move(body);
  }
  req.method = std::move(method);
  co_return co_await http_->request(ctx, std::move(req));
}

awaitable<Result<std::string>> Client::call(core::Context ctx, std::string method, std::string path,
                                            std::string body) const {
  // method and path are copied, not moved, because the error text below still names them.
  auto resp = co_await send(std::move(ctx), method, path, std::move(body));
  if (!resp) co_return core::fail(withoutHostKey(resp.error()));
  if (resp->status >= 400) {
    // Redacted before the cut, so no piece of the key survives at the cut either.
    co_return core::fail(
        httpStatusError(method, path, resp->status, redactSecret(resp->body, host_key_)));
  }
  co_return std::move(resp->body);
}

awaitable<Result<void>> Client::heartbeat(core::Context ctx, HeartbeatPayload payload) {
  const std::string request = core::json::serialize(toJson(payload));
  // When the call or the decoding fails, the method returns before anything is stored, so the
  // previous host ID and policies stay in force.
  auto body = co_await call(std::move(ctx), kPost, kHeartbeatPath, request);
  if (!body) co_return core::fail(body.error());
  auto response = decodeBody<HeartbeatResponse>(
      *body, "heartbeat response", [](const json::value& v) { return decodeHeartbeatResponse(v); });
  if (!response) co_return core::fail(response.error());
  storeHeartbeatResponse(*response);
  co_return core::ok();
}

// A part missing from the answer leaves its stored value alone, and a part that is present
// replaces the old one whole. The members are written together under the exclusive lock, so the
// getters cannot read one half changed.
void Client::storeHeartbeatResponse(const HeartbeatResponse& response) {
  // Decode outside the lock; only the swap happens under it.
  std::optional<Policy> policy;
  if (response.policy) {
    auto decoded = decodePolicy(json::value(*response.policy));
    // A policy that cannot be decoded does not fail the heartbeat. It resets the stored policy to
    // a default-built one instead of keeping the last good one.
    policy = decoded ? std::move(*decoded) : Policy{};
  }
  std::optional<RelayPolicy> relay;
  if (response.relay_policy) relay = parseRelayPolicy(*response.relay_policy);

  std::unique_lock lock(mu_);
  // An answer without a host ID must not wipe the one already known.
  if (!response.host_id.empty()) host_id_ = response.host_id;
  if (policy) policy_ = std::move(*policy);
  if (relay) relay_policy_ = std::move(*relay);
}

// Goes around call because its errors read "poll jobs: STATUS BODY", without method and path, and
// carry the body uncut. The body is made valid UTF-8 after the key is removed, since the platform
// or a proxy may answer with arbitrary bytes.
awaitable<Result<std::vector<Job>>> Client::pollJobs(core::Context ctx) {
  auto resp = co_await send(std::move(ctx), kGet, kJobsPath, {});
  if (!resp) co_return core::fail(withoutHostKey(resp.error()));
  if (resp->status >= 400) {
    co_return core::fail(
        httpStatusErrc(resp->status),
        fmt::format("poll jobs: {} {}", resp->status,
                    core::toValidUtf8(redactSecret(std::move(resp->body), host_key_))));
  }
  co_return decodeBody<std::vector<Job>>(
      resp->body, "jobs", [](const json::value& v) { return decodeJobsResponse(v); });
}

awaitable<Result<void>> Client::reportJobStatus(core::Context ctx, JobStatusUpdate update) {
  const std::string request = core::json::canonical(
      jobStatusBody(update.job_id, update.status, update.lease, update.error_message,
                    update.phase_detail, update.connection_info));
  auto resp = co_await send(std::move(ctx), kPost, kJobStatusPath, request);
  if (!resp) co_return core::fail(withoutHostKey(resp.error()));
  // The body of an accepted report is not looked at; a status below 400 is enough.
  if (resp->status < 400) co_return core::ok();
  core::Error error =
      httpStatusError(kPost, kJobStatusPath, resp->status, redactSecret(resp->body, host_key_));
  // Keeps the text but replaces the code, because httpStatusError sets only 401 apart. A 409 turns
  // into kConflict while a 503 stays kHttpStatus, which lets the caller tell a final refusal from
  // one worth another attempt.
  co_return core::fail(core::Error(reportRefusalErrc(resp->status), error.message()));
}

// The timeout goes to the platform as a query parameter and does not change the HTTP client's own
// time limit, which must be long enough to cover the wait.
awaitable<Result<RelayPendingResponse>> Client::relayPending(core::Context ctx,
                                                             int timeout_seconds) {
  const std::string path =
      fmt::format("{}/relay/pending?timeout={}", kAgentApiPrefix, timeout_seconds);
  auto body = co_await call(std::move(ctx), kGet, path, {});
  if (!body) co_return core::fail(body.error());
  // A blank answer is accepted and gives a default-built response. Without this test it would fail
  // as invalid JSON, since an empty text is not a JSON document.
  if (core::trimSpace(*body).empty()) co_return RelayPendingResponse{};
  co_return decodeBody<RelayPendingResponse>(
      *body, "relay pending", [](const json::value& v) { return decodeRelayPendingResponse(v); });
}

awaitable<Result<void>> Client::relayComplete(core::Context ctx, RelayCompletion completion) {
  const std::string request = core::json::serialize(toJson(completion));
  auto body = co_await call(std::move(ctx), kPost, kRelayCompletePath, request);
  if (!body) co_return core::fail(body.error());
  co_return core::ok();
}

// Returns its error inside ManifestResult instead of a Result, so a manifest and an error can
// travel together. On the early returns the manifest is still default-built.
awaitable<ManifestResult> Client::getModelManifest(core::Context ctx, std::string artifact_id) {
  ManifestResult out;
  // Checked before the path is built, so a rejected ID causes no request at all. The escaping
  // below is a second layer for IDs that pass.
  if (!isSafeId(artifact_id)) {
    out.error = invalidArtifactId(artifact_id);
    co_return out;
  }
  const std::string path = fmt::format("{}/model-artifacts/{}/manifest", kAgentApiPrefix,
                                       core::escapePathSegment(artifact_id));
  auto body = co_await call(std::move(ctx), kGet, path, {});
  if (!body) {
    out.error = body.error();
    co_return out;
  }
  auto parsed = core::json::parse(*body);
  if (!parsed) {
    out.error = parsed.error().wrap("decode model manifest");
    co_return out;
  }
  // Decodes straight into out.manifest, so callers must look at out.error before they rely on its
  // contents.
  out.error = decodeModelManifestInto(*parsed, out.manifest);
  co_return out;
}

awaitable<Result<std::vector<ModelPeer>>> Client::getModelPeers(core::Context ctx,
                                                                std::string artifact_id) {
  // Same order as in getModelManifest: the ID is checked first, then escaped into the path.
  if (!isSafeId(artifact_id)) co_return core::fail(invalidArtifactId(artifact_id));
  const std::string path =
      fmt::format("{}/model-peers/{}", kAgentApiPrefix, core::escapePathSegment(artifact_id));
  auto body = co_await call(std::move(ctx), kGet, path, {});
  if (!body) co_return core::fail(body.error());
  co_return decodeBody<std::vector<ModelPeer>>(
      *body, "model peers", [](const json::value& v) { return decodeModelPeersResponse(v); });
}

awaitable<Result<void>> Client::reportModelCachePhase(core::Context ctx, std::string artifact_id,
                                                      std::vector<std::int64_t> completed_pieces,
                                                      std::string relay_url, std::string phase) {
  const std::string request =
      core::json::canonical(modelCacheReportBody(artifact_id, completed_pieces, relay_url, phase));
  auto body = co_await call(std::move(ctx), kPost, kModelCacheReportPath, request);
  if (!body) co_return core::fail(body.error());
  co_return core::ok();
}

awaitable<Result<void>> Client::reportModelCache(core::Context ctx, std::string artifact_id,
                                                 std::vector<std::int64_t> completed_pieces,
                                                 std::string relay_url) {
  // The empty phase makes modelCacheReportBody leave the key out, so this is a report without a
  // phase.
  co_return co_await reportModelCachePhase(std::move(ctx), std::move(artifact_id),
                                           std::move(completed_pieces), std::move(relay_url),
                                           std::string());
}

awaitable<Result<ReleaseCheckResponse>> Client::checkReleaseUpdate(core::Context ctx,
                                                                   std::string channel,
                                                                   std::string platform,
                                                                   std::string current_version) {
  // hostId() takes the shared lock just long enough to copy the ID, so nothing is locked across
  // the co_await below. While the ID is empty, the query goes out without client_id.
  const std::string path = std::string(kReleaseCheckPath) + "?" +
                           releaseCheckQuery(channel, platform, current_version, hostId());
  auto body = co_await call(std::move(ctx), kGet, path, {});
  if (!body) co_return core::fail(body.error());
  co_return decodeBody<ReleaseCheckResponse>(
      *body, "release check", [](const json::value& v) { return decodeReleaseCheckResponse(v); });
}

awaitable<Result<void>> Client::reportBatchProgress(core::Context ctx, std::string instance_id,
                                                    std::string batch_job_id,
                                                    std::optional<std::int64_t> completed,
                                                    std::optional<std::int64_t> failed,
                                                    std::string status) {
  const std::string request = core::json::canonical(
      batchProgressBody(instance_id, batch_job_id, completed, failed, status));
  auto body = co_await call(std::move(ctx), kPost, kBatchProgressPath, request);
  if (!body) co_return core::fail(body.error());
  co_return core::ok();
}

// Returns a copy, as do the two policy getters: a reference would outlive the lock and could
// change under the caller at the next heartbeat.
std::string Client::hostId() const {
  std::shared_lock lock(mu_);
  return host_id_;
}

Policy Client::policy() const {
  std::shared_lock lock(mu_);
  return policy_;
}

RelayPolicy Client::relayPolicy() const {
  std::shared_lock lock(mu_);
  return relay_policy_;
}

bool Client::relayBlocked(SystemTime now) const {
  std::shared_lock lock(mu_);
  // The client:: prefix is required, because the member of the same name hides the free function
  // here. Evaluating under the lock avoids copying the policy.
  return client::relayBlocked(relay_policy_, now);
}

}  // namespace agent::client
