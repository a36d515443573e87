#pragma once

// The agent's configuration record and its loader: the YAML file, built-in defaults and a
// few environment overrides, validated once at start-up. The record is read-only after
// load() returns; every subsystem holds a pointer to it and reads fields from any task.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace agent::config {

// File read when load() is given an empty path (relative to the working directory).
inline constexpr std::string_view kDefaultConfigFile = "agent.yaml";

inline constexpr std::string_view kDefaultServerUrl = "http://localhost:8080";
inline constexpr int kDefaultMaxConcurrentJobs = 1;
inline constexpr std::chrono::nanoseconds kDefaultHeartbeatInterval = std::chrono::seconds(30);
inline constexpr std::chrono::nanoseconds kDefaultPollInterval = std::chrono::seconds(10);
inline constexpr std::chrono::nanoseconds kDefaultMaxJobRuntime = std::chrono::hours(24);
inline constexpr std::string_view kDefaultDockerNetwork = "orvane-tenant";
inline constexpr std::string_view kDefaultPublicHost = "127.0.0.1";
inline constexpr std::string_view kDefaultPlatformLocalBaseUrl = "http://127.0.0.1:8000";
inline constexpr std::chrono::nanoseconds kDefaultAutoUpdateInterval = std::chrono::minutes(30);
inline constexpr std::string_view kDefaultAutoUpdateChannel = "stable";
// The web terminal program's downloads: the platform's mirror (a path under server_url) and
// the upstream release of the same version.
inline constexpr std::string_view kTtydMirrorPath = "/downloads/ttyd/1.7.7/ttyd.x86_64";
inline constexpr std::string_view kDefaultTtydUpstreamUrl =
    "https://github.com/tsl0922/ttyd/releases/download/1.7.7/ttyd.x86_64";

// Environment variables read by load().
inline constexpr const char* kEnvServerUrl = "SERVER_URL";
inline constexpr const char* kEnvHostKey = "HOST_KEY";
inline constexpr const char* kEnvDataDir = "ORVANE_DATA_DIR";
inline constexpr const char* kEnvAutoUpdate = "ORVANE_AGENT_AUTO_UPDATE";
inline constexpr const char* kEnvTtydMirrorUrl = "ORVANE_TTYD_MIRROR_URL";
inline constexpr const char* kEnvTtydUpstreamUrl = "ORVANE_TTYD_UPSTREAM_URL";
inline constexpr const char* kEnvTtydSha256 = "ORVANE_TTYD_SHA256";
// Development mode: ORVANE_DEV exactly "1" or ORVANE_ENV exactly "development".
inline constexpr const char* kEnvDev = "ORVANE_DEV";
inline constexpr const char* kEnvDeployment = "ORVANE_ENV";

// One local-time availability window, "HH:MM" to "HH:MM", both ends inclusive at minute
// resolution; an end before the start runs over midnight. Parsed by parseTimeOfDay() where
// it is evaluated, not at load.
struct HourRange {
  std::string from;
  std::string to;

  bool operator==(const HourRange&) const = default;
};

// S3-compatible store for checkpoint bundles ("checkpoint_storage" in the file).
struct CheckpointStorage {
  std::string endpoint;
  std::string bucket;
  std::string access_key;
  std::string secret_key;  // never logged
  bool use_ssl = false;
  std::string region;

  bool operator==(const CheckpointStorage&) const = default;
};

// The configuration record. A default-constructed record carries the values the loader
// starts from; load() fills the remaining defaults after the file and environment.
// YAML keys equal the field names.
struct Config {
  std::string server_url{kDefaultServerUrl};  // no trailing "/"
  std::string host_key;                       // trimmed; required; never logged
  std::string name;                           // the machine's host name when not set
  int max_concurrent_jobs = kDefaultMaxConcurrentJobs;
  std::string available_from;              // legacy single window, "HH:MM"
  std::string available_to;                // legacy single window, "HH:MM"
  std::vector<HourRange> available_hours;  // empty = always available
  double pause_when_gpu_usage_above = 0;   // percent, 0..100
  std::chrono::nanoseconds heartbeat_interval = kDefaultHeartbeatInterval;
  std::chrono::nanoseconds poll_interval = kDefaultPollInterval;
  std::chrono::nanoseconds max_job_runtime = kDefaultMaxJobRuntime;
  std::string docker_network{kDefaultDockerNetwork};
  std::string public_host;
  CheckpointStorage checkpoint_storage;
  bool checkpoint_direct = false;
  bool idle_auto_pause_disabled = false;
  int idle_threshold_sec = 0;     // the governance engine uses 180 when < 1
  int idle_resume_after_sec = 0;  // the governance engine uses 300 when < 1
  std::string platform_local_base_url;
  bool auto_update_enabled = true;
  std::chrono::nanoseconds auto_update_interval = kDefaultAutoUpdateInterval;
  std::string auto_update_channel{kDefaultAutoUpdateChannel};
  std::string data_dir;  // explicit data directory; see resolveDataDir()
  // Web terminal program downloads, tried in this order; the default mirror is
  // server_url + kTtydMirrorPath. A downloaded or cached copy is used only when its SHA-256
  // equals ttyd_sha256 (64 lower-case hex digits), so with no digest none is used.
  std::string ttyd_mirror_url;
  std::string ttyd_upstream_url;
  std::string ttyd_sha256;
};

// Loads the configuration: the record's starting values, then the YAML file at path (an
// empty path means "agent.yaml"; a missing file leaves the defaults), then the environment
// overrides SERVER_URL, HOST_KEY, ORVANE_DATA_DIR and ORVANE_TTYD_MIRROR_URL /
// ORVANE_TTYD_UPSTREAM_URL / ORVANE_TTYD_SHA256, then the remaining defaults (including
// ORVANE_AGENT_AUTO_UPDATE and the legacy availability window), then validate().
// Errors: "read config: ..." (Errc::kIo), "parse config: ..." (Errc::kInvalidArgument) and
// validate()'s errors as they are. Unknown keys are ignored; a duration written as a bare
// number is a parse error. Reads the process environment: call before threads start.
[[nodiscard]] core::Result<Config> load(const std::string& path);

// Checks a loaded record, in this order: host key present; an empty name becomes the host
// name; pause_when_gpu_usage_above within 0..100; a loopback public_host outside development
// mode prints one warning line to standard error (not an error); server_url must be https, or
// plain http to a loopback host, or plain http in development mode (then an INSECURE warning
// is logged); finally ttyd_sha256 empty or 64 hex digits (stored lower-cased: "ttyd_sha256
// must be 64 hexadecimal digits") and each non-empty ttyd URL an http:// or https:// URL
// ("ttyd_mirror_url must be an http or https URL", the same for ttyd_upstream_url).
[[nodiscard]] core::Result<void> validate(Config& cfg);

// Checks the platform URL alone (a step of validate()). Errors name the URL without
// its user info, query and fragment.
[[nodiscard]] core::Result<void> checkServerUrl(std::string_view url, bool development_mode);

// True when ORVANE_DEV is exactly "1" or ORVANE_ENV is exactly "development".
bool isDevelopmentMode();

// The operating system's host name; nullopt when it cannot be read or is empty.
std::optional<std::string> hostName();

}  // namespace agent::config
