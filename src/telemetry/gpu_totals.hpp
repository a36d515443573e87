#pragma once

// The GPU summary as the snapshot's host GPU figures.

#include "telemetry/gpu_info.hpp"
#include "telemetry/snapshot.hpp"

namespace agent::telemetry {

// Mean utilisation, used and total memory of the summary, as they are (all 0 without GPUs).
GpuTotals gpuTotals(const GPUInfo& info);

}  // namespace agent::telemetry
