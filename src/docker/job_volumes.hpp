#pragma once

// The data volumes of a tenant container.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "docker/job_params.hpp"

namespace agent::docker {

inline constexpr std::string_view kWorkspaceTarget = "/workspace";
inline constexpr std::string_view kModelCacheTarget = "/workspace/models";
inline constexpr std::string_view kModelCacheVolume = "orvane-model-cache";
inline constexpr std::string_view kDataVolumePrefix = "orvane-data-";

struct Mount {
  std::string type;    // "bind" or "volume"
  std::string source;  // host path or volume name
  std::string target;  // path inside the container
  // Labels given to a named volume when the engine creates it on first use.
  std::map<std::string, std::string> volume_labels;
  bool read_only = false;

  bool operator==(const Mount&) const = default;
};

// The job whose workspace volume a restored job takes over: the checkpointed job's ID, read
// from a checkpoint URI of the agent's own shape — "s3://BUCKET/checkpoints/ID/bundle.tar.gz",
// an http(s) URL whose path is "/checkpoints/ID/bundle.tar.gz" (query allowed), or the
// "direct://" form of such a URL — when ID is one safe name component. nullopt otherwise
// ("orvane://" and foreign shapes included).
std::optional<std::string> checkpointSourceJobId(std::string_view checkpoint_uri);

// The name of the data volume of a job: "orvane-data-" + the checkpointed job's ID when the
// job restores one of the agent's own checkpoints, else + the job's own ID.
std::string dataVolumeName(const JobSpec& spec);

// The mounts of a job: its workspace on "/workspace" (the bind mount of workspace_host_path,
// which must already be validated, or the named data volume), plus the shared model cache
// volume on "/workspace/models" when the job asks for it. Named volumes get volume_labels.
std::vector<Mount> dataVolumeMounts(const JobSpec& spec,
                                    const std::map<std::string, std::string>& volume_labels = {});

}  // namespace agent::docker
