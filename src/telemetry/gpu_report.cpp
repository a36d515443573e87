/*
 * Converts the one host-wide GPU summary into a list of per-GPU records. Only the model name and
 * the index differ between records; the other figures are the summary's means, or its sums divided
 * by the GPU count. Model names are first matched against a fixed list and otherwise turned into a
 * generated name.
 */
#include "telemetry/gpu_report.hpp"

#include <array>
#include <cstdint>

#include "core/text.hpp"

namespace agent::telemetry {
namespace {

// Canonical model names, tested in this order.
constexpr std::array<std::string_view, 8> kKnownModels = {
    "RTX5080", "RTX5070Ti", "RTX4090", "RTX4080", "RTX3090", "RTX4070", "A100-80GB", "H100-80GB",
};

// Truncates toward zero; values outside the int64 range (or NaN) cannot come from a sane
// nvidia-smi and are clamped instead of invoking undefined behaviour.
std::int64_t truncateToInt(double v) {
  // NaN is the only value that differs from itself. It would pass both range tests below and reach
  // the cast, which is undefined for it.
  if (!(v == v)) return 0;
  // The bound lies a little below 2^63, about 9.223e18, so whatever passes both tests fits the
  // cast.
  if (v >= 9.2e18) return INT64_MAX;
  if (v <= -9.2e18) return INT64_MIN;
  return static_cast<std::int64_t>(v);
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string withoutChars(std::string_view text, bool (*drop)(char)) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (!drop(c)) out.push_back(c);
  }
  return out;
}

}  // namespace

// "NVIDIA GeForce RTX 4090" becomes "NVIDIAGEFORCERTX4090", which contains "RTX4090". The first
// entry found wins, so the order of the list matters.
std::string mapGPUModel(std::string_view name) {
  auto compact = core::toUpperAscii(withoutChars(name, isBlank));
  for (auto model : kKnownModels) {
    // The dash is dropped only for the search, so "A100 80GB" matches and the listed spelling
    // "A100-80GB" is returned.
    auto needle = core::toUpperAscii(withoutChars(model, [](char c) { return c == '-'; }));
    if (compact.find(needle) != std::string::npos) return std::string(model);
  }
  if (compact.find("5070TI") != std::string::npos) return "RTX5070Ti";

  auto cut = core::truncateUtf8(name, 48);
  // Trimming after the cut also removes a blank that the cut left at the end, which would
  // otherwise become a trailing dash.
  std::string tail(core::trimSpace(cut));
  for (char& c : tail) {
    if (isBlank(c)) c = '-';
  }
  return "GPU-" + tail;
}

std::optional<std::vector<client::GPUReport>> gpusFromInfo(const GPUInfo& info) {
  if (!info.available || info.names.empty()) return std::nullopt;
  auto names = static_cast<int>(info.names.size());
  // With count 2 and three names this gives 2 records, and with count 0 it gives 3. It never
  // exceeds the number of names, so the index below stays in range.
  int n = (info.count > 0 && info.count < names) ? info.count : names;
  // At least 1, so the divisions below are defined even when the count is not set.
  std::int64_t d = info.count > 0 ? info.count : 1;

  std::vector<client::GPUReport> reports;
  reports.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    client::GPUReport r;
    r.gpu_model = mapGPUModel(info.names[static_cast<std::size_t>(i)]);
    // Two GPUs with 49128 MiB in total give 49128 / 1024 = 47, then 47 / 2 = 23.
    r.vram_gb = (info.memory_total_mb / 1024) / d;
    r.driver_version = info.driver;
    r.cuda_version = info.cuda_version;
    r.gpu_index = i;
    r.utilization_pct = truncateToInt(info.utilization);
    r.memory_used_mb = info.memory_used_mb / d;
    r.temperature_c = truncateToInt(info.temperature_c);
    reports.push_back(std::move(r));
  }
  return reports;
}

}  // namespace agent::telemetry
