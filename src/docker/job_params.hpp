#pragma once

// What the executor needs to know to run one "run" job.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace agent::docker {

// A job's environment: variable name -> value. An absent environment is an empty map.
using JobEnv = std::map<std::string, std::string>;

// Exposed ports of a job: container port key ("8000" or "8000/tcp") -> host port text
// ("" lets the engine choose).
using ExposedPortMap = std::map<std::string, std::string>;

// What the executor needs to run one job. Filled by the job poller from the platform job and
// copied by value everywhere.
struct JobSpec {
  std::string job_id;
  // Must be pinned by digest; replaced by the local image ID after the pull.
  std::string image;
  // Container command; empty means the image's default.
  std::vector<std::string> command;
  JobEnv env;
  std::int64_t memory_bytes = 0;  // memory limit; 0 means none
  double cpus = 0;                // CPU limit in (fractional) CPUs; 0 means none
  bool use_gpu = false;           // the job wants a GPU
  bool gpu_available = false;     // the host has a verified GPU
  ExposedPortMap exposed_ports;
  std::chrono::seconds max_runtime{0};  // 0 means the executor's default
  std::string network_mode;             // the configured network; checked against the managed one
  std::string checkpoint_uri;
  // The bundle digest the run job's connection info carries ("checkpoint_sha256"); a restore
  // refuses a bundle with another. Empty: not checked.
  std::string checkpoint_sha256;
  double max_tenant_disk_mbps = 0;  // carried only
  std::string workspace_host_path;  // bind-mounted host workspace, empty for none
  int gpu_count = 0;                // number of host GPUs

  bool operator==(const JobSpec&) const = default;
};

}  // namespace agent::docker
