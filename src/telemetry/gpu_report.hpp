#pragma once

// Turning the GPU summary into the heartbeat's GPU records.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/records.hpp"
#include "telemetry/gpu_info.hpp"

namespace agent::telemetry {

// The platform's model name for a GPU name as nvidia-smi prints it. Known models are
// recognised with blanks removed and case ignored, in this order: "RTX5080", "RTX5070Ti",
// "RTX4090", "RTX4080", "RTX3090", "RTX4070", "A100-80GB", "H100-80GB" (written without
// the dash in the name), then any "5070TI" as "RTX5070Ti". Anything else becomes "GPU-"
// followed by the name cut to 48 bytes (on a UTF-8 boundary), trimmed, blanks as "-".
std::string mapGPUModel(std::string_view name);

// One record per detected GPU, or nullopt (null in the heartbeat) when no GPU is available or
// none was named. Every record carries the summary's figures averaged over the GPUs: VRAM in
// whole GiB (total MiB / 1024 / count, truncating), used MiB / count, mean utilisation and
// mean temperature truncated. The record count is `count` when it is positive and below the
// number of names, else the number of names.
std::optional<std::vector<client::GPUReport>> gpusFromInfo(const GPUInfo& info);

}  // namespace agent::telemetry
