/*
 * Picks the host GPU for a job and translates between a GPU index and the container engine's
 * device request. Allocation works on a snapshot of registered GPU jobs: rows whose container
 * still holds its GPU, as judged by the probe, form the taken set, and a pure function then picks
 * an index from what is left. A negative index means no particular GPU, both when choosing and
 * when building the request. Doubtful container states count as holding, so an unclear answer
 * costs capacity rather than exclusivity.
 */
#include "docker/gpu_alloc.hpp"

#include <charconv>

#include <boost/json/array.hpp>

#include "core/text.hpp"
#include "docker/job_switches.hpp"

namespace agent::docker {
using core::Errc;

namespace {

std::optional<int> parseNonNegative(std::string_view text) {
  int n = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, n);
  // The end check rejects trailing text, so "3a" fails although from_chars reads the 3. A number
  // too large for int arrives as an error code.
  if (text.empty() || ec != std::errc() || ptr != end || n < 0) return std::nullopt;
  return n;
}

}  // namespace

int gpuDeviceIndex(const JobEnv& env) {
  auto v = envValue(env, kEnvGpuIndex);
  if (!v) return -1;
  std::string_view text = *v;
  // from_chars does not accept a plus sign, so one is removed first: "+2" gives 2, while "++2"
  // gives -1.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int n = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, n);
  if (text.empty() || ec != std::errc() || ptr != end || n < 0) return -1;
  return n;
}

engine::DeviceRequest gpuDeviceRequest(int index) {
  engine::DeviceRequest r;
  r.driver = "nvidia";
  r.capabilities = {{"gpu"}};
  if (index < 0) {
    // Docker takes either a count or device IDs in one request, not both, so each branch fills in
    // just one of them.
    r.count = 1;
  } else {
    r.device_ids = {std::to_string(index)};
  }
  return r;
}

boost::json::object deviceRequestJson(const engine::DeviceRequest& request) {
  boost::json::object o;
  o["Driver"] = request.driver;
  // Zero means unset and is left out. The test is not "greater than 0", so a negative count is
  // still written.
  if (request.count != 0) o["Count"] = request.count;
  if (!request.device_ids.empty()) {
    boost::json::array ids;
    for (const auto& id : request.device_ids) ids.emplace_back(id);
    o["DeviceIDs"] = std::move(ids);
  }
  // Capabilities are a list of lists: the inner sets are alternatives, and the names within one
  // set are required together. The nesting must survive in the JSON.
  boost::json::array caps;
  for (const auto& set : request.capabilities) {
    boost::json::array inner;
    for (const auto& c : set) inner.emplace_back(c);
    caps.emplace_back(std::move(inner));
  }
  o["Capabilities"] = std::move(caps);
  if (!request.options.empty()) {
    boost::json::object opts;
    for (const auto& [k, v] : request.options) opts[k] = v;
    o["Options"] = std::move(opts);
  }
  return o;
}

int gpuIndexFromDeviceRequests(const std::vector<engine::DeviceRequest>& requests) {
  if (requests.empty() || requests.front().device_ids.empty()) return 0;
  return parseNonNegative(core::trimSpace(requests.front().device_ids.front())).value_or(0);
}

core::Result<void> checkGpuGate(const JobSpec& spec) {
  if (spec.use_gpu && !(spec.gpu_available && spec.gpu_count > 0)) {
    return core::fail(Errc::kInvalidArgument,
                      "GPU workload rejected: no verified GPU is available");
  }
  return core::ok();
}

GpuHolderState gpuHolderStateFromInspect(const core::Result<engine::ContainerInspect>& inspect) {
  if (!inspect) {
    return inspect.error().code() == Errc::kNotFound ? GpuHolderState::kStale
                                                     : GpuHolderState::kHolding;
  }
  const auto& state = inspect->state;
  // The live flags are tested before the status word, so a container that is restarting keeps its
  // GPU even if its status reads "exited".
  if (state.running || state.paused || state.restarting) return GpuHolderState::kHolding;
  if (state.dead || state.status == "exited" || state.status == "dead") {
    return GpuHolderState::kStale;
  }
  // "created" (not started yet), "removing", or a state word this agent does not know.
  return GpuHolderState::kHolding;
}

engine::Task<GpuHolderState> EngineGpuHolderProbe::holderState(const core::Context& ctx,
                                                               std::string container_id) {
  auto inspect = co_await client_->containerInspect(ctx, std::move(container_id));
  co_return gpuHolderStateFromInspect(inspect);
}

core::Result<int> chooseGpuIndex(int explicit_index, int gpu_count, const std::set<int>& taken) {
  if (gpu_count <= 0) return core::fail(Errc::kNotFound, "no GPU available for tenant workload");
  // With 4 GPUs and {0, 1} taken the search returns 2. Taken indexes outside the range do not
  // affect it.
  if (explicit_index < 0) {
    for (int i = 0; i < gpu_count; ++i) {
      if (!taken.contains(i)) return i;
    }
    return core::failf(Errc::kConflict,
                       "all {} GPUs are already assigned; cross-tenant GPU sharing is disabled",
                       gpu_count);
  }
  if (explicit_index < gpu_count) {
    if (taken.contains(explicit_index)) {
      return core::failf(Errc::kConflict, "requested GPU {} is already assigned to another tenant",
                         explicit_index);
    }
    return explicit_index;
  }
  return core::failf(Errc::kInvalidArgument, "requested GPU index {} out of range", explicit_index);
}

// The tracks are taken by value, so the coroutine owns them across its suspensions. The context
// and the probe are references and must outlive the task.
engine::Task<GpuAllocation> allocateGpuIndex(const core::Context& ctx, int explicit_index,
                                             int gpu_count, std::vector<GpuTrack> tracks,
                                             GpuHolderProbe& probe) {
  GpuAllocation out{core::Result<int>(0), {}};
  // Without GPUs the call fails before any probing, so no stale jobs are reported.
  if (gpu_count <= 0) {
    out.index = chooseGpuIndex(explicit_index, gpu_count, {});
    co_return out;
  }
  std::set<int> taken;
  for (auto& track : tracks) {
    // A job still waiting for its container has already been promised this index; skipping the row
    // would let a second job take it.
    if (track.container_id.empty()) {
      taken.insert(track.idx);
      continue;
    }
    const GpuHolderState state = co_await probe.holderState(ctx, track.container_id);
    if (state == GpuHolderState::kHolding) {
      taken.insert(track.idx);
    } else {
      // A stale row leaves its index free within this same call. With 2 GPUs, job a exited on 0
      // and job b running on 1, the taken set is {1}, the result is 0 and a is listed as stale.
      out.stale_job_ids.push_back(track.id);
    }
  }
  out.index = chooseGpuIndex(explicit_index, gpu_count, taken);
  co_return out;
}

}  // namespace agent::docker
