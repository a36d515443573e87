/*
 * Checks how detected GPU data becomes report records, on plain values without running a tool.
 * mapGPUModel turns a free-form product name into a short model id or a "GPU-" fallback, and
 * gpusFromInfo uses it for each name while spreading the machine-wide figures over the records.
 * twoGPUs() supplies a valid starting value; the gpusFromInfo tests copy it and change one or two
 * fields to reach each edge case.
 */
#include "telemetry/gpu_report.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace agent::telemetry {
namespace {

// Known models are found by a piece of the name compared without regard to case, blanks or dashes,
// so "5070 Ti" and "5070ti" agree. A name without a match keeps its own spelling, with blanks
// turned into dashes behind "GPU-".
TEST(MapGPUModel, KnownModelsAndFallback) {
  struct Case {
    std::string name;
    std::string model;
  };
  const std::vector<Case> cases = {
      {"NVIDIA GeForce RTX 4090", "RTX4090"},
      {"NVIDIA GeForce RTX 4090 D", "RTX4090"},
      {"NVIDIA GeForce RTX 4070 Ti", "RTX4070"},
      {"NVIDIA GeForce RTX 4070 Ti SUPER", "RTX4070"},
      {"NVIDIA GeForce RTX 5070 Ti", "RTX5070Ti"},
      {"nvidia geforce rtx 5070ti", "RTX5070Ti"},
      {"Custom 5070 Ti board", "RTX5070Ti"},  // only "5070TI" in it
      {"NVIDIA GeForce RTX 5080", "RTX5080"},
      {"NVIDIA GeForce RTX 4080 SUPER", "RTX4080"},
      {"NVIDIA GeForce RTX 3090", "RTX3090"},
      {"NVIDIA A100 80GB PCIe", "A100-80GB"},
      {"NVIDIA A100-SXM4-80GB", "GPU-NVIDIA-A100-SXM4-80GB"},  // "A100SXM480GB" lacks "A10080GB"
      {"NVIDIA H100 80GB HBM3", "H100-80GB"},
      {"NVIDIA GeForce RTX 5070", "GPU-NVIDIA-GeForce-RTX-5070"},
      {"  Tesla T4  ", "GPU-Tesla-T4"},
      {"NVIDIA A100-SXM4-40GB", "GPU-NVIDIA-A100-SXM4-40GB"},
      {"", "GPU-"},
      // Cut to 48 bytes first, then trimmed: a blank at the cut is dropped.
      {"NVIDIA Some Very Long Professional Graphics Name Extra Words",
       "GPU-NVIDIA-Some-Very-Long-Professional-Graphics-Name"},
      {std::string(47, 'A') + " B", "GPU-" + std::string(47, 'A')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mapGPUModel(c.name), c.model);
  }
}

TEST(MapGPUModel, CutNeverSplitsACharacter) {
  // 47 ASCII bytes then a two-byte character that straddles the 48-byte limit.
  std::string name(47, 'x');
  // The two bytes take places 48 and 49, so a plain cut at 48 would leave half a character. The
  // whole character goes and 47 bytes remain.
  name += "\xC3\xA9tail";
  EXPECT_EQ(mapGPUModel(name), "GPU-" + std::string(47, 'x'));
}

// The odd figures are there to show truncation: 40.9 becomes 40, 3073 MB over two GPUs becomes
// 1536, and 50.7 becomes 50.
GPUInfo twoGPUs() {
  GPUInfo info;
  info.available = true;
  info.count = 2;
  info.names = {"NVIDIA GeForce RTX 4090", "NVIDIA GeForce RTX 4090"};
  info.driver = "550.54.14";
  info.cuda_version = "12.4";
  info.utilization = 40.9;
  info.memory_used_mb = 3073;
  info.memory_total_mb = 49152;
  info.temperature_c = 50.7;
  return info;
}

TEST(GPUsFromInfo, OneAveragedRecordPerGPU) {
  auto reports = gpusFromInfo(twoGPUs());
  ASSERT_TRUE(reports.has_value());
  ASSERT_EQ(reports->size(), 2u);
  for (std::size_t i = 0; i < reports->size(); ++i) {
    SCOPED_TRACE(i);
    const auto& r = (*reports)[i];
    EXPECT_EQ(r.gpu_model, "RTX4090");
    // 49152 MB is 48 GiB, and half of it is 24.
    EXPECT_EQ(r.vram_gb, 24);
    EXPECT_EQ(r.driver_version, "550.54.14");
    EXPECT_EQ(r.cuda_version, "12.4");
    EXPECT_EQ(r.gpu_index, static_cast<std::int64_t>(i));
    EXPECT_EQ(r.utilization_pct, 40);
    EXPECT_EQ(r.memory_used_mb, 1536);
    EXPECT_EQ(r.temperature_c, 50);
  }
}

TEST(GPUsFromInfo, CountAndNamesDisagree) {
  // Fewer counted than named: only the counted ones are reported.
  auto info = twoGPUs();
  // Three names against a count of two: the third name gets no record.
  info.names.push_back("NVIDIA GeForce RTX 3090");
  info.count = 2;
  auto reports = gpusFromInfo(info);
  ASSERT_TRUE(reports.has_value());
  EXPECT_EQ(reports->size(), 2u);

  // No count: every name is reported and the figures are not divided.
  info = twoGPUs();
  // With a count of 0 there is nothing to divide by, so each record carries the full figures.
  info.count = 0;
  // That is 11263 MB, one short of 11 GiB, so the expected 10 shows that the conversion rounds
  // down.
  info.memory_total_mb = 10 * 1024 + 1023;
  reports = gpusFromInfo(info);
  ASSERT_TRUE(reports.has_value());
  ASSERT_EQ(reports->size(), 2u);
  EXPECT_EQ((*reports)[1].vram_gb, 10);
  EXPECT_EQ((*reports)[1].memory_used_mb, 3073);
  EXPECT_EQ((*reports)[1].gpu_index, 1);

  // A count above the names: one record per name, figures divided by the count.
  info = twoGPUs();
  info.count = 4;
  reports = gpusFromInfo(info);
  ASSERT_TRUE(reports.has_value());
  ASSERT_EQ(reports->size(), 2u);
  // 49152 MB is 48 GiB, and 48 / 4 = 12, although only two records come out.
  EXPECT_EQ((*reports)[0].vram_gb, 12);
}

// Three separate ways to get no report: a default value, names present but not available, and
// available but without names.
TEST(GPUsFromInfo, NoGPUIsNull) {
  EXPECT_EQ(gpusFromInfo(GPUInfo{}), std::nullopt);
  auto info = twoGPUs();
  info.available = false;
  EXPECT_EQ(gpusFromInfo(info), std::nullopt);
  info = twoGPUs();
  info.names.clear();
  EXPECT_EQ(gpusFromInfo(info), std::nullopt);
}

}  // namespace
}  // namespace agent::telemetry
