#pragma once

// GPU probes through NVIDIA's nvidia-smi. Every function here starts child processes and
// BLOCKS the calling thread until they end (up to the per-run time-out each): call them from
// the blocking-work pool (core::offload), never from an io_context thread.
//
// No probe fails: a missing nvidia-smi, a failed start, a non-zero exit, a time-out or an
// ended context all degrade to the zero result ("no GPU", 0 %, 0 MiB).

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "core/context.hpp"
#include "telemetry/gpu_info.hpp"

namespace agent::telemetry {

struct GPUProbeOptions {
  // Program name looked up on PATH (or a path containing '/').
  std::string program = "nvidia-smi";
  // Each nvidia-smi run is killed after this long and counts as failed.
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};
};

// The host's GPU summary. The zero GPUInfo when nvidia-smi is not on PATH. Otherwise runs
// nvidia-smi up to three times: the name/driver query, the plain run for the CUDA version
// (only when GPUs were named) and the utilisation/memory/temperature query. `available` is
// true exactly when at least one GPU was named. Blocking.
GPUInfo detectGPUs(const core::Context& ctx, const GPUProbeOptions& options = {});

// The SM utilisation (percent, capped at 100) of the given processes, summed over one
// "pmon" sample. Pass every process of the tenants' containers (not only their main
// processes): work started by a child process counts too. IDs <= 0 are ignored; 0 without
// IDs or without nvidia-smi. Blocking (pmon samples for about a second).
double tenantGPUUtil(const core::Context& ctx, std::span<const int> pids,
                     const GPUProbeOptions& options = {});

// The GPU memory (MiB) used by the given processes, from the compute-apps query. Same rules
// for the process IDs as tenantGPUUtil; 0 without IDs or without nvidia-smi. Blocking.
std::int64_t tenantGPUMemUsed(const core::Context& ctx, std::span<const int> pids,
                              const GPUProbeOptions& options = {});

}  // namespace agent::telemetry
