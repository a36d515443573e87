#pragma once

// Connection info and service readiness of a job. The connection info is the key/value map
// sent with a job's status that tells the platform and the relay which loopback ports lead to
// the container; building it also registers those ports with the relay port registry. The
// readiness wait then probes the job's services (inference servers by their model lists, the
// web terminal by any answer) until they respond, so the job is billed at full rate only once
// it serves.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "core/context.hpp"
#include "core/error.hpp"
#include "docker/job_params.hpp"

namespace agent::docker {

class Executor;

// Connection-info keys.
inline constexpr std::string_view kConnJobId = "job_id";
inline constexpr std::string_view kConnAccessMode = "access_mode";
inline constexpr std::string_view kConnRestoredFrom = "restored_from";
inline constexpr std::string_view kConnSyncPort = "workspace_sync_port";
inline constexpr std::string_view kConnSyncToken = "workspace_sync_token";
inline constexpr std::string_view kConnContainerIp = "_container_ip";
inline constexpr std::string_view kConnNetworkMode = "_network_mode";
inline constexpr std::string_view kConnServicePort = "service_port";
inline constexpr std::string_view kConnUnpublishedInference = "_unpublished_inference";
inline constexpr std::string_view kAccessModePlatformProxy = "platform_proxy";

// The job's workspace sync server as the connection info names it.
struct WorkspaceSyncInfo {
  int port = 0;
  std::string token;
};

// One readiness probe: ready on HTTP 200 (strict) or on any status 200..499 (lenient).
struct ProbeTarget {
  std::string url;
  bool strict200 = true;
  bool operator==(const ProbeTarget&) const = default;
};

// A connection-info value as text: absent or null -> ""; a string trimmed; an integer in
// decimal; a float without fraction as an integer, else its default text; anything else its
// JSON text, trimmed.
std::string connString(const boost::json::object* conn, std::string_view key);
std::string connString(const boost::json::object& conn, std::string_view key);

// The job serves inference on 8000 or 11434 (published or not).
bool requiresModelReady(const boost::json::object& conn);
// The lower-cased _network_mode is "host" or ends with ":host".
bool isHostNetwork(const boost::json::object& conn);
// Probes of an inference server at host:port: /api/tags first for 11434, then /v1/models.
std::vector<ProbeTarget> inferenceProbes(std::string_view host, std::string_view port);
// Probes of an inference port reached on the container itself (its IP, or loopback with host
// networking).
std::vector<ProbeTarget> inferenceProbesOnContainer(const boost::json::object& conn,
                                                    std::string_view service_port,
                                                    std::string_view mapped_8000,
                                                    std::string_view mapped_11434);
// The probe targets of a connection info, in the order they are tried (none without a map).
std::vector<ProbeTarget> probeTargetsFromConn(const boost::json::object* conn);

// Adds service_port / _unpublished_inference for inference ports (8000, 11434) that are
// exposed but unpublished, then service_port from the job's exposed ports.
void annotateInferenceConn(boost::json::object& conn, const std::vector<std::string>& unpublished,
                           const JobSpec& spec);

// Inspects the container and builds its connection info; nullopt when the inspection fails.
// Registers the relay ports of the job and records its published host ports (and, for a web
// terminal job, its spec) in the registry.
[[nodiscard]] boost::asio::awaitable<std::optional<boost::json::object>> buildConnectionInfo(
    core::Context ctx, Executor& executor, std::string container_id,
    std::optional<WorkspaceSyncInfo> sync, JobSpec spec);

// The connection info used when the first build fails: job_id, access_mode and the inference
// annotation from the job's exposed ports.
boost::json::object fallbackConnectionInfo(const JobSpec& spec);

// Returns the current connection info (nullopt: none could be built).
using ConnectionSource =
    std::function<boost::asio::awaitable<std::optional<boost::json::object>>()>;
// Receives a progress text while the services are not ready yet.
using ReadinessProgress = std::function<boost::asio::awaitable<void>(std::string)>;

// Pacing of the readiness wait; the defaults are the production values.
struct ReadinessTimings {
  std::chrono::milliseconds probe_timeout{std::chrono::seconds(8)};
  // Jobs without probe targets and without an inference port are declared ready after this.
  std::chrono::milliseconds no_target_grace{std::chrono::seconds(15)};
  std::chrono::milliseconds attempt_pause{std::chrono::seconds(5)};
  // A progress text every this many failed attempts.
  int progress_every = 6;
  std::chrono::nanoseconds total{std::chrono::hours(2)};
};

// The progress text after `elapsed` of waiting (whole minutes, truncated).
std::string readinessProgressText(std::chrono::nanoseconds elapsed);

// Probes until a target answers, the context ends (its error) or the deadline passes
// ("service ready timeout after 2h0m0s"). Without a source: "service ready: missing
// connection snapshot".
[[nodiscard]] boost::asio::awaitable<core::Result<void>> waitForServiceReadyRefreshUntil(
    core::Context ctx, ConnectionSource source, ReadinessProgress progress,
    std::chrono::steady_clock::time_point deadline, ReadinessTimings timings = {});
// The same with a deadline of timings.total (2 hours) from now.
[[nodiscard]] boost::asio::awaitable<core::Result<void>> waitForServiceReadyRefresh(
    core::Context ctx, ConnectionSource source, ReadinessProgress progress,
    ReadinessTimings timings = {});

}  // namespace agent::docker
