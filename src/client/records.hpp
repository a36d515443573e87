#pragma once

// Wire records of the platform's agent API. Field order is the JSON key order.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace agent::client {

using SystemTime = std::chrono::system_clock::time_point;

// Job status texts used across the agent.
namespace status {
inline constexpr const char* kPulling = "pulling";
inline constexpr const char* kWarming = "warming";
inline constexpr const char* kRunning = "running";
inline constexpr const char* kCompleted = "completed";
inline constexpr const char* kFailed = "failed";
inline constexpr const char* kStopped = "stopped";
inline constexpr const char* kPaused = "paused";
inline constexpr const char* kResumed = "resumed";
inline constexpr const char* kDraining = "draining";
inline constexpr const char* kHostOffline = "host_offline";
inline constexpr const char* kError = "error";
inline constexpr const char* kMigrateExported = "migrate_exported";
inline constexpr const char* kCheckpointSnapshotted = "checkpoint_snapshotted";
inline constexpr const char* kCheckpointSnapshotFailed = "checkpoint_snapshot_failed";
inline constexpr const char* kDeployExecDone = "deploy_exec_done";
inline constexpr const char* kDeployExecFailed = "deploy_exec_failed";
}  // namespace status

// One job from the poll. Optional fields keep "absent" apart from "empty" where the
// signature needs it (command, env, exposed_ports, post_start_cmds, connection_info).
struct Job {
  std::string id;
  std::string action;
  std::string image;
  std::optional<std::vector<std::string>> command;
  std::optional<std::map<std::string, std::string>> env;
  double cpus = 0;
  std::int64_t memory_bytes = 0;
  bool use_gpu = false;
  std::optional<std::map<std::string, std::string>> exposed_ports;
  std::int64_t max_runtime_sec = 0;
  std::string checkpoint_uri;
  bool checkpoint_direct = false;
  std::string workspace_host_path;
  std::string job_lease;
  std::string job_signature;
  std::string job_signature_v2;
  std::int64_t signature_version = 0;
  std::string job_nonce;
  std::int64_t job_expires = 0;
  std::string deploy_job_id;
  std::string node_id;
  std::optional<std::vector<std::string>> post_start_cmds;
  std::string artifact_id;
  std::string target_path;
  std::string pull_id;
  std::optional<boost::json::object> connection_info;
  std::string network_mode;

  std::string batchJobId() const;
  std::string modelArtifactId() const;
  std::string modelTargetPath() const;
};

// One status report of a job; only id, status, lease, error message, phase detail and
// connection info reach the wire.
struct JobStatusUpdate {
  std::string job_id;
  std::string status;
  // The lease the platform gave the job (sent when non-empty); the job reporter fills it in.
  std::string lease;
  std::string container_id;
  std::optional<int> exit_code;
  std::string error_message;
  std::string phase_detail;
  boost::json::object connection_info;
};

struct GPUReport {
  std::string gpu_model;
  std::int64_t vram_gb = 0;
  std::string driver_version;
  std::string cuda_version;
  std::int64_t gpu_index = 0;
  std::int64_t utilization_pct = 0;
  std::int64_t memory_used_mb = 0;
  std::int64_t temperature_c = 0;
};

struct Snapshot {
  SystemTime timestamp{};
  double host_gpu_util_pct = 0;
  std::int64_t host_gpu_mem_used_mb = 0;
  std::int64_t host_gpu_mem_total_mb = 0;
  double tenant_gpu_util_pct = 0;
  std::int64_t tenant_gpu_mem_used_mb = 0;
  double host_cpu_util_pct = 0;
  std::int64_t host_ram_used_mb = 0;
  std::int64_t host_ram_total_mb = 0;
  std::int64_t tenant_ram_used_mb = 0;
  double disk_read_mbps = 0;
  double disk_write_mbps = 0;
  std::int64_t disk_total_bytes = 0;
  std::int64_t disk_free_bytes = 0;
  double disk_used_pct = 0;
  double disk_free_pct = 0;
  double net_rx_mbps = 0;
  double net_tx_mbps = 0;
  double shareable_gpu_util_pct = 0;
  std::int64_t shareable_ram_mb = 0;
  double shareable_cpu_cores = 0;
  std::string preemption_reason;  // omitted when empty
};

struct Policy {
  std::int64_t reserved_gpu_util_pct = 0;
  std::int64_t reserved_vram_mb = 0;
  double reserved_cpu_cores = 0;
  std::int64_t reserved_ram_mb = 0;
  std::int64_t max_tenant_gpu_util_pct = 0;
  double max_tenant_cpu_cores = 0;
  std::int64_t max_tenant_ram_mb = 0;
  std::string preemption_mode;
  std::int64_t grace_period_sec = 0;
  std::int64_t trigger_host_gpu_above = 0;
  std::int64_t trigger_host_ram_above_pct = 0;
  std::int64_t trigger_host_cpu_above_pct = 0;
  double trigger_disk_io_above_mbps = 0;
  std::int64_t trigger_disk_free_below_pct = 0;
  double reserved_disk_mbps = 0;
  double max_tenant_disk_mbps = 0;
  bool billing_pause_on_preempt = false;
  bool work_hours_enabled = false;
  std::string work_hours_from;
  std::string work_hours_to;
  std::int64_t work_hours_extra_reserve_pct = 0;
  std::vector<std::string> protected_processes;

  bool operator==(const Policy&) const = default;
};

struct RelayPolicy {
  bool blocked = false;
  SystemTime until{};  // the epoch (zero) means no end
  std::string reason;
};

struct HeartbeatPayload {
  std::string hostname;
  std::string os_type;
  std::int64_t cpu_cores = 0;
  std::int64_t ram_gb = 0;
  std::string status;  // "online", "busy", "offline"
  std::int64_t max_jobs = 0;
  bool accepting_jobs = false;
  std::string preemption_reason;  // omitted when empty
  std::string agent_alert;        // omitted when empty
  std::int64_t inflight_requests = 0;
  std::string region;                          // omitted when empty
  double kv_cache_hit_rate = 0;                // omitted when 0
  std::int64_t lmcache_blocks_cached = 0;      // omitted when 0
  std::optional<bool> checkpoint_capable;      // omitted when not given
  std::optional<Snapshot> resources;           // null when absent
  std::optional<std::vector<GPUReport>> gpus;  // null when absent
};

// The heartbeat answer. Numbers inside the free-form objects are floating point.
struct HeartbeatResponse {
  std::string host_id;
  std::optional<boost::json::object> policy;        // absent or null: keep the stored one
  std::optional<boost::json::object> relay_policy;  // absent or null: keep the stored one
};

// One HTTP request that the platform asks the agent to relay to a loopback service.
struct RelayPendingJob {
  std::string id;
  std::string local_port;  // decimal text
  std::string method;
  std::string path;  // path and query; empty means "/"
  std::map<std::string, std::string> headers;
  std::string body_b64;
};

// An offer to open a WebSocket tunnel to a loopback service.
struct RelayTunnelOffer {
  std::string id;
  std::string host_id;
  std::string local_port;  // decimal text
  std::string path;
  std::string subprotocol;
};

// Answer of the relay long poll; both empty when nothing is pending.
struct RelayPendingResponse {
  std::optional<RelayPendingJob> job;
  std::optional<RelayTunnelOffer> ws_tunnel;
};

// Outcome of one relay job. Every key is always sent; `headers` is null when empty.
struct RelayCompletion {
  std::string job_id;
  std::int64_t status_code = 0;
  std::map<std::string, std::string> headers;
  std::string body_b64;
  std::string error;
};

struct ModelPiece {
  std::int64_t index = 0;
  std::int64_t offset = 0;
  std::int64_t size = 0;
  std::string sha256;
};

// A model artifact's manifest as the platform sends it (signed for this host).
struct ModelManifest {
  std::string artifact_id;
  std::string name;
  std::string origin_uri;
  std::int64_t total_size = 0;
  std::int64_t piece_size = 0;
  std::vector<ModelPiece> pieces;
  std::string pack_format;  // omitted when empty
  std::string signature;
};

// A host that holds pieces of an artifact.
struct ModelPeer {
  std::string host_id;
  std::string relay_url;
  std::vector<std::int64_t> completed_pieces;
  std::string token;
  std::int64_t token_expires = 0;
};

// One release of the agent as the release channel describes it.
struct ReleaseInfo {
  std::string id;
  std::string component;
  std::string channel;
  std::string version;
  std::string build_number;
  std::string platform;
  std::string artifact_url;
  std::string checksum_sha256;
  std::string release_notes;
  std::string min_supported_version;
  std::int64_t rollout_percent = 0;
  bool force_upgrade = false;
  std::string status;
};

// Answer of the release check.
struct ReleaseCheckResponse {
  std::string component;
  std::string channel;
  std::string platform;
  std::string current_version;
  bool update_available = false;
  bool must_upgrade = false;
  std::string decision;
  std::optional<ReleaseInfo> latest;  // null when none
};

}  // namespace agent::client
