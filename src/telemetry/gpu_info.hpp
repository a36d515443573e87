#pragma once

// The GPU summary measured through nvidia-smi.

#include <cstdint>
#include <string>
#include <vector>

namespace agent::telemetry {

// The host's GPUs as one summary. The zero value means "no GPU".
struct GPUInfo {
  bool available = false;
  int count = 0;                     // number of GPUs named by nvidia-smi
  std::vector<std::string> names;    // one per GPU, in nvidia-smi order
  std::string driver;                // driver version
  std::string cuda_version;          // empty when unknown
  double utilization = 0;            // mean utilisation over GPUs, percent
  std::int64_t memory_used_mb = 0;   // sum over GPUs
  std::int64_t memory_total_mb = 0;  // sum over GPUs
  double temperature_c = 0;          // mean over GPUs

  bool operator==(const GPUInfo&) const = default;
};

}  // namespace agent::telemetry
