#pragma once

// JSON encoding and decoding of the wire records.
//
// Encoding builds objects whose keys follow the record's declared order and its omit rules;
// serialise them with core::json::serialize. Decoding follows the platform's conventions:
// unknown keys are ignored, absent keys and nulls leave a field at its default, a value of the
// wrong type is an error (Errc::kProtocol, "decode <record>: <key path>: expected <type>, got
// <kind>"), and numbers inside free-form objects (connection_info, policy, relay_policy)
// become floating-point numbers.

#include <optional>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "client/records.hpp"
#include "core/error.hpp"

namespace agent::client {

[[nodiscard]] boost::json::object toJson(const GPUReport& gpu);
// `timestamp` is written as RFC 3339 with nanoseconds in the process's local zone.
[[nodiscard]] boost::json::object toJson(const Snapshot& snapshot);
[[nodiscard]] boost::json::object toJson(const Policy& policy);
// Omits preemption_reason, agent_alert and region when empty, kv_cache_hit_rate and
// lmcache_blocks_cached when 0, checkpoint_capable when not given; resources and gpus are
// null when absent.
[[nodiscard]] boost::json::object toJson(const HeartbeatPayload& payload);
// Omits command and post_start_cmds when absent or empty, and deploy_job_id, node_id,
// artifact_id, target_path, pull_id when empty; env, exposed_ports and connection_info are
// null when absent.
[[nodiscard]] boost::json::object toJson(const Job& job);
[[nodiscard]] boost::json::object toJson(const HeartbeatResponse& response);
[[nodiscard]] boost::json::object toJson(const RelayPendingJob& job);
[[nodiscard]] boost::json::object toJson(const RelayTunnelOffer& offer);
// Keys of absent parts are omitted.
[[nodiscard]] boost::json::object toJson(const RelayPendingResponse& response);
// Every key present; headers null when empty.
[[nodiscard]] boost::json::object toJson(const RelayCompletion& completion);
[[nodiscard]] boost::json::object toJson(const ModelPiece& piece);
// pack_format omitted when empty.
[[nodiscard]] boost::json::object toJson(const ModelManifest& manifest);
[[nodiscard]] boost::json::object toJson(const ModelPeer& peer);
[[nodiscard]] boost::json::object toJson(const ReleaseInfo& release);
[[nodiscard]] boost::json::object toJson(const ReleaseCheckResponse& response);

[[nodiscard]] core::Result<GPUReport> decodeGpuReport(const boost::json::value& v);
[[nodiscard]] core::Result<Snapshot> decodeSnapshot(const boost::json::value& v);
// Integer keys also take floating-point numbers with an integral value: the policy reaches us
// as a free-form object whose numbers are all floating point.
[[nodiscard]] core::Result<Policy> decodePolicy(const boost::json::value& v);
[[nodiscard]] core::Result<HeartbeatPayload> decodeHeartbeatPayload(const boost::json::value& v);
// command, env, exposed_ports, post_start_cmds and connection_info stay absent (nullopt) when
// the key is absent or null, and empty when the list or object is empty.
[[nodiscard]] core::Result<Job> decodeJob(const boost::json::value& v);
// The poll answer {"jobs": [...]}; an absent or null list is empty. Errors read
// "decode jobs: ...".
[[nodiscard]] core::Result<std::vector<Job>> decodeJobsResponse(const boost::json::value& v);
// `host_id` must be text, `policy` and `relay_policy` objects (or null).
[[nodiscard]] core::Result<HeartbeatResponse> decodeHeartbeatResponse(const boost::json::value& v);
[[nodiscard]] core::Result<RelayPendingResponse> decodeRelayPendingResponse(
    const boost::json::value& v);
[[nodiscard]] core::Result<RelayCompletion> decodeRelayCompletion(const boost::json::value& v);
// Fills `out` as far as the value allows and returns the first decoding error, if any: the
// partly decoded manifest stays usable for the caller's diagnostics.
[[nodiscard]] std::optional<core::Error> decodeModelManifestInto(const boost::json::value& v,
                                                                 ModelManifest& out);
// The peers answer {"peers": [...]}; absent or null gives an empty list.
[[nodiscard]] core::Result<std::vector<ModelPeer>> decodeModelPeersResponse(
    const boost::json::value& v);
[[nodiscard]] core::Result<ReleaseCheckResponse> decodeReleaseCheckResponse(
    const boost::json::value& v);

}  // namespace agent::client
