#pragma once

// GPU allocation: one host GPU per GPU job, never shared between tenants' containers.

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "core/context.hpp"
#include "core/error.hpp"
#include "docker/engine/engine.hpp"
#include "docker/job_params.hpp"

namespace agent::docker {

// A registered GPU job as allocation sees it (a snapshot row of the job registry).
struct GpuTrack {
  std::string id;            // job ID
  int idx = 0;               // GPU index
  std::string container_id;  // empty while the container is not known yet
};

// The GPU index a job asks for through ORVANE_GPU_INDEX: the trimmed value as a decimal
// integer >= 0, or -1 (no explicit request) when absent, negative or not a number.
int gpuDeviceIndex(const JobEnv& env);

// The device request handing the GPU to a container: driver "nvidia", capabilities [["gpu"]],
// count 1 when index < 0 (any GPU), else device IDs [index].
engine::DeviceRequest gpuDeviceRequest(int index);
// The same as Engine API JSON (a HostConfig.DeviceRequests element).
boost::json::object deviceRequestJson(const engine::DeviceRequest& request);

// The GPU index of a re-attached container: the first device ID of its first device request as
// a decimal integer; 0 when there is none, it does not parse or it is negative.
int gpuIndexFromDeviceRequests(const std::vector<engine::DeviceRequest>& requests);

// A GPU job is refused unless the host has a verified GPU and a GPU count above 0:
// "GPU workload rejected: no verified GPU is available" (Errc::kInvalidArgument).
[[nodiscard]] core::Result<void> checkGpuGate(const JobSpec& spec);

// Whether a registered job's container still holds its GPU.
enum class GpuHolderState {
  kHolding,  // running, paused, created but not started, restarting, or its state is unknown
  kStale,    // the container is gone, exited or dead
};

// Classifies a container inspection: not found, "exited" or "dead" -> stale; any other state,
// and any other inspection error (the engine did not answer), -> holding, so that a GPU is
// never handed out twice on a doubt.
GpuHolderState gpuHolderStateFromInspect(const core::Result<engine::ContainerInspect>& inspect);

// Looks up whether a container still holds its GPU.
class GpuHolderProbe {
 public:
  virtual ~GpuHolderProbe() = default;
  [[nodiscard]] virtual engine::Task<GpuHolderState> holderState(const core::Context& ctx,
                                                                 std::string container_id) = 0;
};

// The probe backed by the engine's container inspection.
class EngineGpuHolderProbe final : public GpuHolderProbe {
 public:
  explicit EngineGpuHolderProbe(std::shared_ptr<engine::Client> client)
      : client_(std::move(client)) {}
  [[nodiscard]] engine::Task<GpuHolderState> holderState(const core::Context& ctx,
                                                         std::string container_id) override;

 private:
  std::shared_ptr<engine::Client> client_;
};

// The index for a new GPU job given the indexes in use (pure):
//   gpu_count <= 0                 -> "no GPU available for tenant workload"
//   no explicit index (negative)   -> the lowest free index in [0, gpu_count), or
//                                     "all %d GPUs are already assigned; cross-tenant GPU
//                                     sharing is disabled"
//   explicit index < gpu_count     -> it when free, else "requested GPU %d is already assigned
//                                     to another tenant"
//   explicit index >= gpu_count    -> "requested GPU index %d out of range"
[[nodiscard]] core::Result<int> chooseGpuIndex(int explicit_index, int gpu_count,
                                               const std::set<int>& taken);

struct GpuAllocation {
  core::Result<int> index;
  // Registered jobs whose containers are gone: the caller unregisters them (they no longer
  // hold a GPU), whether or not an index was found.
  std::vector<std::string> stale_job_ids;
};

// Allocation over a snapshot of the registry's GPU jobs: a row without a container ID holds its
// index; otherwise the probe decides. Call with the executor's GPU allocation lock held and
// the registry lock released; the probe's inspections run one after another.
[[nodiscard]] engine::Task<GpuAllocation> allocateGpuIndex(const core::Context& ctx,
                                                           int explicit_index, int gpu_count,
                                                           std::vector<GpuTrack> tracks,
                                                           GpuHolderProbe& probe);

}  // namespace agent::docker
