#pragma once

// Connection info and service readiness of a job. The connection info is the key/value map
// sent with a job's status that tells the platform and the relay which loopback ports lead to
// the container; building it also registers those ports with the relay port registry. The
// readiness wait then probes the job's services (inference servers by their model lists, the
// web terminal by any answer) until they respond, so the job is billed at full rate only once
// it serves.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <tl/expected.hpp>

#include "core/context.hpp"
#include "core/error.hpp"
#include "docker/job_params.hpp"

namespace agent::docker {

class Executor;
namespace engine {
class Client;
}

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

// Watches the job's container while the wait goes on: completes with the container's exit
// code once it no longer runs (a restart by the engine counts: the run that ended is over),
// or with nullopt when it cannot tell (the container is gone, or its context ended first).
// Called once per wait, with a context that ends when the wait does.
using ContainerWatch =
    std::function<boost::asio::awaitable<std::optional<std::int64_t>>(core::Context)>;

// A ContainerWatch through the engine: the container's state first (a container that has
// already stopped, or sits in a restart back-off, reports its last exit code at once), then
// the engine's wait for it to stop. Engine failures other than "not found" are retried after
// a pause; a container that no longer exists gives nullopt.
ContainerWatch engineContainerWatch(std::shared_ptr<engine::Client> client,
                                    std::string container_id);

// Why a readiness wait ended without a ready service: an error (the context's, the deadline,
// a missing source), or the container's end during the wait, with its exit code.
class ReadinessError {
 public:
  explicit ReadinessError(core::Error error) : error_(std::move(error)) {}
  // The container stopped with `exit_code` ("container exited with code N").
  static ReadinessError containerExited(std::int64_t exit_code);

  // Set only when the container stopped during the wait.
  [[nodiscard]] std::optional<std::int64_t> exitCode() const { return exit_code_; }
  // kUnknown for a stopped container, else the error's code.
  [[nodiscard]] core::Errc code() const { return error_.code(); }
  [[nodiscard]] const std::string& message() const { return error_.message(); }
  [[nodiscard]] const core::Error& error() const { return error_; }

 private:
  core::Error error_;
  std::optional<std::int64_t> exit_code_;
};
using ReadinessResult = tl::expected<void, ReadinessError>;

// Probes until a target answers, the context ends (its error) or the deadline passes
// ("service ready timeout after 2h0m0s"). Without a source: "service ready: missing
// connection snapshot". With a watch, the container is watched at the same time: when it
// stops first, the wait ends at once with ReadinessError::containerExited (a target that
// answered first still makes the job ready). The watch's context is a child of ctx that ends
// with the wait, so no part of the wait outlives it.
[[nodiscard]] boost::asio::awaitable<ReadinessResult> waitForServiceReadyRefreshUntil(
    core::Context ctx, ConnectionSource source, ReadinessProgress progress,
    std::chrono::steady_clock::time_point deadline, ReadinessTimings timings = {},
    ContainerWatch watch = {});
// The same with a deadline of timings.total (2 hours) from now.
[[nodiscard]] boost::asio::awaitable<ReadinessResult> waitForServiceReadyRefresh(
    core::Context ctx, ConnectionSource source, ReadinessProgress progress,
    ReadinessTimings timings = {}, ContainerWatch watch = {});

}  // namespace agent::docker
