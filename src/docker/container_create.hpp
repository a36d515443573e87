#pragma once

// The hardened container of a tenant job: names, labels, the Engine API create request, and
// container creation itself.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "docker/engine/engine.hpp"
#include "docker/job_params.hpp"
#include "docker/job_ports.hpp"
#include "docker/job_switches.hpp"
#include "docker/job_volumes.hpp"
#include "netpolicy/exposed_ports.hpp"

namespace agent::docker {

inline constexpr std::string_view kLabelAgent = "orvane.agent";
inline constexpr std::string_view kLabelJobId = "orvane.job_id";
inline constexpr std::string_view kLabelNetwork = "orvane.network";
inline constexpr std::string_view kContainerNamePrefix = "orvane-job-";
// The engine's default network, used by jobs that need general egress.
inline constexpr std::string_view kEgressNetwork = "bridge";

// Environment variable of the agent process that sets the containers' open-file limit.
inline constexpr std::string_view kEnvContainerNofile = "ORVANE_CONTAINER_NOFILE";

// Limits and fixed settings of tenant containers that the agent (not the job) decides.
struct ContainerSettings {
  // "nofile" soft and hard limit. Engines whose own hard limit is lower refuse to start the
  // container, so this is a setting (ORVANE_CONTAINER_NOFILE).
  std::int64_t nofile_limit = 65536;
  std::int64_t nproc_limit = 4096;
  std::int64_t pids_limit = 2048;
  std::vector<std::string> dns_servers = {"223.5.5.5", "8.8.8.8", "1.1.1.1"};
  std::vector<std::string> dns_options = {"ndots:1", "attempts:2", "timeout:3"};
  // Labels added to every container, job network and named volume the executor creates (the
  // agent's own labels win on a clash). Empty in production; tests mark their objects.
  std::map<std::string, std::string> extra_labels;
};

// The defaults with ORVANE_CONTAINER_NOFILE applied (a positive decimal integer when set and
// not blank). `getenv` is injectable for tests (nullptr -> the process environment).
// Error: "invalid ORVANE_CONTAINER_NOFILE %q: want a positive integer".
[[nodiscard]] core::Result<ContainerSettings> containerSettingsFromEnvironment(
    const std::function<std::optional<std::string>(const char*)>& getenv = nullptr);

// "orvane-job-" + the job ID with every character other than ASCII letters, digits, "_" and
// "-" replaced by "-".
std::string containerName(std::string_view job_id);

// The labels of a job's container: orvane.agent="true", orvane.job_id=<job ID> (plus extra).
std::map<std::string, std::string> containerLabels(
    std::string_view job_id, const std::map<std::string, std::string>& extra = {});

// The Engine API create request of a job's container (pure):
//   name     containerName(job ID)
//   config   Image, Cmd (only when non-empty), Env ("NAME=value"), ExposedPorts, Labels
//   host     NetworkMode, PortBindings (127.0.0.1 only), Mounts, RestartPolicy, Memory and
//            NanoCpus (when > 0), PidsLimit, SecurityOpt no-new-privileges, CapDrop ALL,
//            CapAdd CHOWN/DAC_OVERRIDE/SETGID/SETUID, ReadonlyRootfs, Tmpfs, ShmSize (when > 0),
//            DeviceRequests (driver "nvidia", the allocated device, capability "gpu") for
//            GPU jobs and no Runtime, Dns, DnsOptions, Ulimits
//   networking: empty
// `spec.workspace_host_path` must already be validated; `ports` must already be filtered and
// stripped of the terminal binding as the job requires. `extra_mounts` (the terminal programs
// of a read-only-root terminal job) follow the data volumes.
engine::CreateContainerRequest buildContainerCreateRequest(
    const JobSpec& spec, int gpu_index, std::string_view network,
    const netpolicy::PortMappings& ports, const ContainerSettings& settings,
    const std::vector<Mount>& extra_mounts = {});

// Creates the job's container (not started). In order: a stopped leftover container of the
// same job is removed; the exposed ports pass the exposed-port policy and become loopback
// bindings; the configured network mode must be the managed one; the network is "bridge" for
// egress jobs, else the job's own network (ensured here and removed again on a background
// context when a later step fails); the workspace path is validated ("workspace_host_path
// rejected: %w"); terminal jobs lose the binding of port 7681. Returns the container ID. The
// caller holds the GPU allocation lock; gpu_index is 0 for jobs without a GPU. `extra_mounts`
// are added to the data volumes.
[[nodiscard]] engine::Task<core::Result<std::string>> createContainer(
    const core::Context& ctx, std::shared_ptr<engine::Client> client, JobSpec spec, int gpu_index,
    ContainerSettings settings, std::string managed_network, std::vector<Mount> extra_mounts = {});

// Removes a leftover container named after the job when it is neither running nor paused and
// its orvane.job_id label is this job: stop (5 s), forced removal with anonymous volumes, and
// removal of the job network. A container of that name that belongs to another job is left
// alone (creation then fails with the engine's name conflict). Errors are only logged.
[[nodiscard]] engine::Task<void> removeStoppedJobContainer(const core::Context& ctx,
                                                           std::shared_ptr<engine::Client> client,
                                                           std::string job_id);

}  // namespace agent::docker
