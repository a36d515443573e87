// The GPU probes end to end: the real process runner starting the fake nvidia-smi script
// from PATH.

#include "telemetry/gpu_probe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "fakes/fake_nvidia_smi.hpp"
#include "telemetry/gpu_report.hpp"
#include "telemetry/gpu_totals.hpp"

namespace agent::telemetry {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The fake logs the arguments of each run as one line and the tests compare those lines whole, so
// the order and spacing of the options in these four constants are part of what is checked.
constexpr const char* kStaticArgs = "--query-gpu=name,driver_version --format=csv,noheader";
constexpr const char* kDynamicArgs =
    "--query-gpu=utilization.gpu,memory.used,memory.total,temperature.gpu "
    "--format=csv,noheader,nounits";
constexpr const char* kPmonArgs = "pmon -c 1 -s u";
constexpr const char* kAppsArgs =
    "--query-compute-apps=pid,used_gpu_memory --format=csv,noheader,nounits";

// GoogleTest builds a new fixture object for each test, so the call log, modes and canned answers
// of the fake start afresh and no test depends on another.
class GPUProbeTest : public ::testing::Test {
 protected:
  testing::FakeNvidiaSmi fake_;
  core::Context ctx_;
};

// Follows one detection through both consumers. The load figures in GPUInfo describe the machine
// as a whole (36846 MB is the total of two unequal cards), gpuTotals passes them on unchanged, and
// gpusFromInfo splits them evenly over the cards.
TEST_F(GPUProbeTest, DetectReadsNamesDriverCudaAndLoad) {
  auto info = detectGPUs(ctx_);
  EXPECT_TRUE(info.available);
  EXPECT_EQ(info.count, 2);
  EXPECT_THAT(info.names, ElementsAre("NVIDIA GeForce RTX 4090", "NVIDIA GeForce RTX 4070 Ti"));
  EXPECT_EQ(info.driver, "550.54.14");
  EXPECT_EQ(info.cuda_version, "12.4");
  EXPECT_DOUBLE_EQ(info.utilization, 40);
  EXPECT_EQ(info.memory_used_mb, 3072);
  EXPECT_EQ(info.memory_total_mb, 36846);
  EXPECT_DOUBLE_EQ(info.temperature_c, 50);
  // The empty entry is the run without arguments, whose banner supplies the CUDA version. The
  // match is ordered, so detection has to make its three runs in just this sequence.
  EXPECT_THAT(fake_.calls(), ElementsAre(kStaticArgs, "", kDynamicArgs));

  auto totals = gpuTotals(info);
  EXPECT_DOUBLE_EQ(totals.mean_util_pct, 40);
  EXPECT_EQ(totals.mem_used_mb, 3072);
  EXPECT_EQ(totals.mem_total_mb, 36846);

  auto reports = gpusFromInfo(info);
  ASSERT_TRUE(reports.has_value());
  ASSERT_EQ(reports->size(), 2u);
  EXPECT_EQ((*reports)[0].gpu_model, "RTX4090");
  EXPECT_EQ((*reports)[1].gpu_model, "RTX4070");
  EXPECT_EQ((*reports)[1].vram_gb, 17);  // 36846 / 1024 = 35, / 2
  EXPECT_EQ((*reports)[1].cuda_version, "12.4");
}

// The three queries fail independently: each one fills its own fields and leaves the others at
// their defaults. Only the name query decides whether a GPU counts as available.
TEST_F(GPUProbeTest, DetectDegradesQueryByQuery) {
  struct Case {
    std::string mode;
    std::string failing;
    bool available;
    int count;
    std::string cuda;
    double utilization;
    std::int64_t memory_total_mb;
  };
  const std::vector<Case> cases = {
      // The driver does not answer at all: nothing is known.
      {"fail", "", false, 0, "", 0, 0},
      {"empty", "", false, 0, "", 0, 0},
      // Names without load figures, or without the CUDA version.
      {"gpus", "dynamic", true, 2, "12.4", 0, 0},
      {"gpus", "banner", true, 2, "", 40, 36846},
      // Load figures without names: the figures are kept, but no GPU is counted.
      {"gpus", "static", false, 0, "", 40, 36846},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + "/" + c.failing);
    // Both settings are written for each row, so nothing of the row before carries over.
    fake_.setMode(c.mode);
    fake_.setFailing(c.failing);
    auto info = detectGPUs(ctx_);
    EXPECT_EQ(info.available, c.available);
    EXPECT_EQ(info.count, c.count);
    EXPECT_EQ(info.names.size(), static_cast<std::size_t>(c.count));
    EXPECT_EQ(info.cuda_version, c.cuda);
    EXPECT_DOUBLE_EQ(info.utilization, c.utilization);
    EXPECT_EQ(info.memory_total_mb, c.memory_total_mb);
    // This also covers the last row, where memory and utilization are filled in but no name is
    // known: load figures alone do not produce a report.
    if (!c.available) {
      EXPECT_EQ(gpusFromInfo(info), std::nullopt);
    }
  }
}

TEST_F(GPUProbeTest, DetectParsesOddAnswers) {
  // The quoted field holds a comma, so splitting at each comma would break the name and shift the
  // driver column. The blank line at the end must not be counted as a second GPU.
  fake_.setAnswer("static", "\"Board, Rev 2\", 535.1\n\n");
  fake_.setAnswer("banner", "| NVIDIA-SMI 535.1   Driver Version: 535.1   CUDA Version: 12.2 |\n");
  // Figures that are not numbers count as 0 one by one; the 16384 between them is still read.
  fake_.setAnswer("dynamic", "[N/A], [N/A], 16384, [N/A]\n");
  auto info = detectGPUs(ctx_);
  EXPECT_TRUE(info.available);
  EXPECT_THAT(info.names, ElementsAre("Board, Rev 2"));
  EXPECT_EQ(info.driver, "535.1");
  EXPECT_EQ(info.cuda_version, "12.2");
  EXPECT_DOUBLE_EQ(info.utilization, 0);
  EXPECT_EQ(info.memory_total_mb, 16384);

  // Only white space from the load query: skipped.
  fake_.setAnswer("dynamic", " \n \n");
  // The name and banner answers set above still hold, so the GPU stays available while the memory
  // total falls from 16384 to 0.
  info = detectGPUs(ctx_);
  EXPECT_TRUE(info.available);
  EXPECT_EQ(info.memory_total_mb, 0);
}

// Utilization and memory come from two separate tool runs, one per function, and each adds up the
// rows whose process id is in the given list.
TEST_F(GPUProbeTest, TenantUsageCountsEveryProcessOfTheTenants) {
  std::vector<int> container_pids = {4242, 4243, 5151};
  EXPECT_DOUBLE_EQ(tenantGPUUtil(ctx_, container_pids), 55);
  EXPECT_EQ(tenantGPUMemUsed(ctx_, container_pids), 4500);
  EXPECT_THAT(fake_.calls(), ElementsAre(kPmonArgs, kAppsArgs));

  // Process 4243 is left out here, yet the memory sum stays at 4500, so that process contributes
  // utilization but no memory.
  std::vector<int> with_host_process = {4242, 5151, 9999};
  EXPECT_DOUBLE_EQ(tenantGPUUtil(ctx_, with_host_process), 100);  // 125 capped
  EXPECT_EQ(tenantGPUMemUsed(ctx_, with_host_process), 4500);     // [N/A] adds nothing
}

// An empty list, or one without a positive process id, has to return before any process is
// started; the empty call log at the end proves it.
TEST_F(GPUProbeTest, TenantUsageWithoutProcessesDoesNotRunTheTool) {
  std::vector<int> none;
  std::vector<int> invalid = {0, -1};
  EXPECT_DOUBLE_EQ(tenantGPUUtil(ctx_, none), 0);
  EXPECT_EQ(tenantGPUMemUsed(ctx_, none), 0);
  EXPECT_DOUBLE_EQ(tenantGPUUtil(ctx_, invalid), 0);
  EXPECT_EQ(tenantGPUMemUsed(ctx_, invalid), 0);
  EXPECT_THAT(fake_.calls(), IsEmpty());
}

TEST_F(GPUProbeTest, TenantUsageFailedQueriesGiveZero) {
  std::vector<int> pids = {4242};
  fake_.setFailing("pmon,apps");
  EXPECT_DOUBLE_EQ(tenantGPUUtil(ctx_, pids), 0);
  EXPECT_EQ(tenantGPUMemUsed(ctx_, pids), 0);
  // One run for each function: a failed query is not tried again.
  EXPECT_EQ(fake_.calls().size(), 2u);
}

// The 200 ms limit keeps the test short. A run that is cut off counts like a failed one, so
// detection returns a value equal to a default GPUInfo instead of an error.
TEST_F(GPUProbeTest, StuckToolIsKilledAndCountsAsFailed) {
  fake_.setMode("hang");
  GPUProbeOptions options;
  options.timeout = std::chrono::milliseconds(200);
  EXPECT_EQ(detectGPUs(ctx_, options), GPUInfo{});
  std::vector<int> pids = {4242};
  EXPECT_DOUBLE_EQ(tenantGPUUtil(ctx_, pids, options), 0);
}

TEST_F(GPUProbeTest, EndedContextGivesTheZeroResult) {
  // The cancel acts on a derived context, and both probes then report zero values instead of an
  // error.
  auto ctx = ctx_.withCancel();
  ctx.cancel();
  EXPECT_EQ(detectGPUs(ctx), GPUInfo{});
  std::vector<int> pids = {4242};
  EXPECT_EQ(tenantGPUMemUsed(ctx, pids), 0);
}

TEST_F(GPUProbeTest, ExplicitProgramPath) {
  testing::TempDir elsewhere;
  auto program = elsewhere.path() / "other-smi";
  // The copy has a different name and lies outside the directory of the fake, so it is reached
  // only if options.program is used. It still writes to the same call log.
  std::filesystem::copy_file(fake_.program(), program);
  GPUProbeOptions options;
  options.program = program.string();
  EXPECT_EQ(detectGPUs(ctx_, options).count, 2);

  options.program = (elsewhere.path() / "missing-smi").string();
  EXPECT_EQ(detectGPUs(ctx_, options), GPUInfo{});
  // One detection makes three runs (names, banner, load); the missing program adds no line.
  EXPECT_EQ(fake_.calls().size(), 3u);  // only the run of the copy
}

// A plain TEST, because the fixture would put the fake tool on PATH. PATH names one empty
// directory here, so starting the tool fails, and that has to look the same as a machine without a
// GPU.
TEST(GPUProbeWithoutTool, NoNvidiaSmiOnPathMeansNoGPU) {
  testing::TempDir empty;
  testing::ScopedEnv path("PATH", empty.path().string());
  core::Context ctx;
  auto info = detectGPUs(ctx);
  EXPECT_EQ(info, GPUInfo{});
  EXPECT_FALSE(info.available);
  EXPECT_EQ(gpusFromInfo(info), std::nullopt);
  std::vector<int> pids = {4242};
  EXPECT_DOUBLE_EQ(tenantGPUUtil(ctx, pids), 0);
  EXPECT_EQ(tenantGPUMemUsed(ctx, pids), 0);
}

}  // namespace
}  // namespace agent::telemetry
