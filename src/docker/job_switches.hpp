#pragma once

// Per-job switches that tenants set through their job's environment, and the container
// settings derived from them.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "docker/job_params.hpp"

namespace agent::docker {

inline constexpr std::string_view kEnvDevbox = "ORVANE_DEVBOX";
inline constexpr std::string_view kEnvWritableRoot = "ORVANE_WRITABLE_ROOT";
inline constexpr std::string_view kEnvNeedEgress = "ORVANE_NEED_EGRESS";
inline constexpr std::string_view kEnvNoIdlePause = "ORVANE_NO_IDLE_PAUSE";
inline constexpr std::string_view kEnvAlwaysOn = "ORVANE_ALWAYS_ON";
inline constexpr std::string_view kEnvSharedModelCache = "ORVANE_SHARED_MODEL_CACHE";
inline constexpr std::string_view kEnvShmSize = "ORVANE_SHM_SIZE";
inline constexpr std::string_view kEnvGpuIndex = "ORVANE_GPU_INDEX";
inline constexpr std::string_view kEnvContainerCmd = "ORVANE_CONTAINER_CMD";
inline constexpr std::string_view kEnvPostStartCmds = "ORVANE_POST_START_CMDS";

// 4 GiB of /dev/shm for GPU and egress jobs that do not choose a size.
inline constexpr std::int64_t kDefaultLargeShmBytes = std::int64_t{4} << 30;

// The trimmed value of name in env; nullopt when absent.
std::optional<std::string> envValue(const JobEnv& env, std::string_view name);

// Development box: ORVANE_DEVBOX is exactly "1" (after trimming).
bool isDevboxMode(const JobEnv& env);
// isDevboxMode, or ORVANE_WRITABLE_ROOT is "1" or "true" (any case).
bool wantWritableRoot(const JobEnv& env);
bool containerReadonlyRootfs(const JobEnv& env);
// ORVANE_NEED_EGRESS is "1", "true" or "yes".
bool wantContainerEgress(const JobEnv& env);
// ORVANE_NO_IDLE_PAUSE or ORVANE_ALWAYS_ON is "1", "true" or "yes".
bool wantNoIdlePause(const JobEnv& env);
// ORVANE_SHARED_MODEL_CACHE is "1", "true" or "yes".
bool wantSharedModelCache(const JobEnv& env);
// "unless-stopped" for always-on jobs and for jobs without egress; "no" otherwise.
std::string containerRestartPolicy(const JobEnv& env);
// The /tmp tmpfs: executable and 4 GiB for development boxes, noexec and 1 GiB otherwise.
std::map<std::string, std::string> containerTmpfs(const JobEnv& env);
// ORVANE_SHM_SIZE when it parses to more than 0; otherwise 4 GiB when the container gets a
// GPU or egress; otherwise 0 (the engine's default).
std::int64_t containerShmSizeBytes(const JobEnv& env, bool gpu_in_use);

// Parses a byte size such as "512m", "8g", "8Gi", "1024": lower-cased and trimmed; a suffix
// gi/g (2^30), mi/m (2^20) or ki/k (1024) multiplies the signed decimal integer before it.
// nullopt when the number does not parse or the product overflows.
std::optional<std::int64_t> parseByteSize(std::string_view text);

// The container command: a non-empty job command as it is; otherwise the JSON array of strings
// in ORVANE_CONTAINER_CMD when set; otherwise empty (the image's default).
// Errors: "parse ORVANE_CONTAINER_CMD: <cause>" (Errc::kInvalidArgument).
[[nodiscard]] core::Result<std::vector<std::string>> resolveContainerCommand(
    const std::vector<std::string>& job_command, const JobEnv& env);

// A container's environment list ("NAME=value" entries) as a map; each entry is split at its
// first "=", later entries win.
JobEnv envFromList(const std::vector<std::string>& entries);

}  // namespace agent::docker
