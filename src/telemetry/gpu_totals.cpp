/*
 * Copies three load figures of the GPU summary into a GpuTotals.
 */
#include "telemetry/gpu_totals.hpp"

namespace agent::telemetry {

GpuTotals gpuTotals(const GPUInfo& info) {
  // The initialisers are positional, so their order has to follow GpuTotals.
  return GpuTotals{info.utilization, info.memory_used_mb, info.memory_total_mb};
}

}  // namespace agent::telemetry
