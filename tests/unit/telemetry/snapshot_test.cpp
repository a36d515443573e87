/*
 * Checks the three pure steps behind a telemetry sample: collectSnapshot() merges live host
 * metrics, tenant usage and GPU totals into one snapshot, defaultPolicy() supplies the limits, and
 * computeShareable() works out how much GPU, RAM and CPU can be lent to tenants. The share table
 * feeds its rows through collectSnapshot() first, so its results also depend on the byte-to-MiB
 * conversion and the disk percentage tested earlier. Rows start from one quiet host and the
 * default policy, then change only what the case needs. Changing quietHost() or a policy default
 * therefore shifts many expected values at once.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "telemetry/snapshot.hpp"

namespace agent::telemetry {
namespace {

constexpr std::int64_t kMiB = 1024 * 1024;
// The 64-bit type of kMiB carries over here, so products such as 32 * kGiB, which exceed 32 bits,
// do not overflow.
constexpr std::int64_t kGiB = 1024 * kMiB;

// A quiet host: 32 GiB RAM with 4 GiB in use, a 1 TB volume half free, no GPUs, no load.
platform::LiveMetrics quietHost() {
  platform::LiveMetrics live;
  live.ram_bytes = 32 * kGiB;
  live.ram_used_bytes = 4 * kGiB;
  live.disk_total_bytes = 1'000'000'000'000;
  live.disk_free_bytes = 500'000'000'000;
  live.disk_used_pct = 50;
  return live;
}

// The inputs differ from one another so that two swapped fields would fail. The shareable fields
// must come out as zero, because filling them is left to computeShareable().
TEST(CollectSnapshotTest, CopiesEverySourceField) {
  platform::LiveMetrics live;
  live.cpu_util_pct = 12.5;
  // One byte short of 3073 MiB, so truncation gives 3072 while rounding would give 3073.
  live.ram_used_bytes = 3 * kGiB + kMiB - 1;  // truncated to whole MiB
  live.ram_bytes = 16 * kGiB + kMiB / 2;
  live.disk_read_mbps = 1.5;
  live.disk_write_mbps = 2.5;
  live.disk_total_bytes = 400;
  live.disk_free_bytes = 100;
  live.disk_used_pct = 75;
  live.net_rx_mbps = 3.25;
  live.net_tx_mbps = 4.75;
  // Positional initializers: GPU load, GPU memory and RAM for the tenants, then load, used memory
  // and total memory for the GPUs. Reordering the struct members would silently change what these
  // numbers mean.
  const TenantStats tenants{33.0, 2048, 4096};
  const GpuTotals gpus{55.5, 6000, 24576};
  const client::SystemTime now{std::chrono::seconds(1'700'000'123)};

  client::Snapshot s = collectSnapshot(live, tenants, gpus, now);
  EXPECT_EQ(s.timestamp, now);
  EXPECT_EQ(s.host_gpu_util_pct, 55.5);
  EXPECT_EQ(s.host_gpu_mem_used_mb, 6000);
  EXPECT_EQ(s.host_gpu_mem_total_mb, 24576);
  EXPECT_EQ(s.tenant_gpu_util_pct, 33.0);
  EXPECT_EQ(s.tenant_gpu_mem_used_mb, 2048);
  EXPECT_EQ(s.host_cpu_util_pct, 12.5);
  EXPECT_EQ(s.host_ram_used_mb, 3 * 1024);
  EXPECT_EQ(s.host_ram_total_mb, 16 * 1024);
  EXPECT_EQ(s.tenant_ram_used_mb, 4096);
  EXPECT_EQ(s.disk_read_mbps, 1.5);
  EXPECT_EQ(s.disk_write_mbps, 2.5);
  EXPECT_EQ(s.disk_total_bytes, 400);
  EXPECT_EQ(s.disk_free_bytes, 100);
  EXPECT_EQ(s.disk_used_pct, 75);
  EXPECT_EQ(s.disk_free_pct, 25);
  EXPECT_EQ(s.net_rx_mbps, 3.25);
  EXPECT_EQ(s.net_tx_mbps, 4.75);
  EXPECT_EQ(s.shareable_gpu_util_pct, 0);
  EXPECT_EQ(s.shareable_ram_mb, 0);
  EXPECT_EQ(s.shareable_cpu_cores, 0);
  EXPECT_TRUE(s.preemption_reason.empty());
}

TEST(CollectSnapshotTest, DiskFreePercent) {
  struct Case {
    const char* name;
    std::int64_t total;
    std::int64_t free;
    double used_pct;
    double want;
  };
  // With a known total the bytes decide: 50 of 200 is 25 %, although 10 % used would suggest 90.
  // Without a total the result is 100 - 40 = 60. When both are zero the answer is 0, not 100 - 0.
  const Case cases[] = {
      {"from the volume", 200, 50, 10, 25},  // bytes win over the used percentage
      {"no total, used 40 %", 0, 0, 40, 60},
      {"nothing known", 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::LiveMetrics live;
    live.disk_total_bytes = c.total;
    live.disk_free_bytes = c.free;
    live.disk_used_pct = c.used_pct;
    EXPECT_DOUBLE_EQ(collectSnapshot(live, {}, {}, {}).disk_free_pct, c.want);
  }
}

// The expected values in shareCases() are worked out from these defaults, so a changed default
// usually needs changes there too.
TEST(DefaultPolicyTest, Values) {
  client::Policy p = defaultPolicy();
  EXPECT_EQ(p.reserved_gpu_util_pct, 30);
  EXPECT_EQ(p.reserved_vram_mb, 4096);
  EXPECT_EQ(p.reserved_cpu_cores, 2.0);
  EXPECT_EQ(p.reserved_ram_mb, 8192);
  EXPECT_EQ(p.max_tenant_gpu_util_pct, 60);
  EXPECT_EQ(p.max_tenant_cpu_cores, 4.0);
  EXPECT_EQ(p.max_tenant_ram_mb, 16384);
  EXPECT_EQ(p.preemption_mode, "graceful");
  EXPECT_EQ(p.grace_period_sec, 120);
  EXPECT_EQ(p.trigger_host_gpu_above, 40);
  EXPECT_EQ(p.trigger_host_ram_above_pct, 85);
  EXPECT_EQ(p.trigger_host_cpu_above_pct, 90);
  EXPECT_EQ(p.trigger_disk_io_above_mbps, 0);
  EXPECT_EQ(p.trigger_disk_free_below_pct, 10);
  EXPECT_EQ(p.reserved_disk_mbps, 0);
  EXPECT_EQ(p.max_tenant_disk_mbps, 0);
  EXPECT_FALSE(p.billing_pause_on_preempt);
  EXPECT_TRUE(p.work_hours_enabled);
  EXPECT_EQ(p.work_hours_from, "");
  EXPECT_EQ(p.work_hours_to, "");
  EXPECT_EQ(p.work_hours_extra_reserve_pct, 20);
  EXPECT_TRUE(p.protected_processes.empty());
}

// One table row: the inputs to collectSnapshot() and computeShareable(), followed by the expected
// GPU percentage, RAM in MiB and CPU cores.
struct ShareCase {
  std::string name;
  platform::LiveMetrics live;
  TenantStats tenants;
  GpuTotals gpus;
  client::Policy policy;
  bool work_hours;
  int cpus;
  double gpu;
  std::int64_t ram;
  double cpu;
};

std::vector<ShareCase> shareCases() {
  std::vector<ShareCase> cases;
  auto add = [&](std::string name, auto&& tweak) {
    // Initialized by position, so a new ShareCase member must be added here in the same order. The
    // expected results start at zero, and each tweak sets its own.
    ShareCase c{std::move(name), quietHost(), {}, {}, defaultPolicy(), false, 8, 0, 0, 0};
    tweak(c);
    cases.push_back(std::move(c));
  };

  // 32768 MiB, 4096 used: 32768 - 4096 - 8192 = 20480, capped at 16384; 8 - 2 = 6 capped at 4.
  add("no GPU, no tenants, default policy", [](ShareCase& c) {
    c.gpu = 60;
    c.ram = 16384;
    c.cpu = 4;
  });
  // Used RAM includes the tenants' part, so 12288 - 4096 leaves 8192 for the host itself. Without
  // that subtraction the result would be 12288 instead of 16384.
  add("32768/12288/4096 without work hours", [](ShareCase& c) {
    c.live.ram_used_bytes = 12288 * kMiB;
    c.tenants.ram_used_mb = 4096;
    c.gpu = 60;
    c.ram = 16384;  // host-only 8192, 32768 - 8192 - 8192
    c.cpu = 4;
  });
  // Work hours raise the reserves by 20 %: 8192 becomes 9830 in whole MiB, and 32768 - 8192 - 9830
  // = 14746.
  add("32768/12288/4096 in work hours (reserve 9830)", [](ShareCase& c) {
    c.live.ram_used_bytes = 12288 * kMiB;
    c.tenants.ram_used_mb = 4096;
    c.work_hours = true;
    c.gpu = 60;
    c.ram = 14746;
    c.cpu = 4;  // 8 - 2.4 = 5.6, capped
  });
  add("work hours flag ignored when the policy disables them", [](ShareCase& c) {
    c.live.ram_used_bytes = 12288 * kMiB;
    c.tenants.ram_used_mb = 4096;
    c.policy.work_hours_enabled = false;
    c.work_hours = true;
    c.gpu = 60;
    c.ram = 16384;
    c.cpu = 4;
  });
  // The used percentage stays at 50, but the byte counts take precedence and give 5 % free, below
  // the policy's 10 %.
  add("5 % free disk zeroes RAM only", [](ShareCase& c) {
    c.live.disk_free_bytes = c.live.disk_total_bytes / 20;
    c.gpu = 60;
    c.ram = 0;
    c.cpu = 4;
  });
  add("free-disk floor of 10 % applies when the policy has none", [](ShareCase& c) {
    c.policy.trigger_disk_free_below_pct = 0;
    c.live.disk_free_bytes = c.live.disk_total_bytes / 20;
    c.gpu = 60;
    c.ram = 0;
    c.cpu = 4;
  });
  // The used percentage from quietHost() is still 50, so collectSnapshot() falls back to it and
  // reports 50 % free.
  add("unknown volume size counts as free", [](ShareCase& c) {
    c.live.disk_total_bytes = 0;
    c.live.disk_free_bytes = 0;
    c.gpu = 60;
    c.ram = 16384;
    c.cpu = 4;
  });
  // A quarter of 16 CPUs is 4 busy cores, and 16 - 4 - 2 reserved = 10. A CPU maximum of zero
  // means no cap.
  add("16 CPUs at 25 %, no cap: 10 cores", [](ShareCase& c) {
    c.live.cpu_util_pct = 25;
    c.cpus = 16;
    c.policy.max_tenant_cpu_cores = 0;
    c.gpu = 60;
    c.ram = 16384;
    c.cpu = 10;
  });
  add("16 CPUs at 25 %, default cap: 4 cores", [](ShareCase& c) {
    c.live.cpu_util_pct = 25;
    c.cpus = 16;
    c.gpu = 60;
    c.ram = 16384;
    c.cpu = 4;
  });
  // With 64 CPUs, 5 % idle is 3.2 cores, still 1.2 after the reserve, so the zero comes from the
  // 90 % trigger and not from the subtraction.
  add("CPU above its trigger", [](ShareCase& c) {
    c.live.cpu_util_pct = 95;
    c.cpus = 64;
    c.gpu = 60;
    c.ram = 16384;
    c.cpu = 0;
  });
  // 2 - 2.4 is negative and must be clamped to zero.
  add("CPU reserve larger than the host", [](ShareCase& c) {
    c.cpus = 2;
    c.work_hours = true;  // 2.4 reserved
    c.gpu = 60;
    c.ram = 16384;
    c.cpu = 0;
  });
  // Load the tenants already cause counts against their maximum: 60 - 25 = 35.
  add("tenants use part of the GPU", [](ShareCase& c) {
    c.gpus = {50, 6000, 24576};
    c.tenants.gpu_util_pct = 25;
    c.tenants.gpu_mem_used_mb = 4000;
    c.gpu = 35;  // host-only GPU 25 <= 40, host-only VRAM 2000 <= 4096
    c.ram = 16384;
    c.cpu = 4;
  });
  add("owner's GPU load above its trigger", [](ShareCase& c) {
    c.gpus = {45, 1000, 24576};
    c.gpu = 0;
    c.ram = 16384;
    c.cpu = 4;
  });
  add("owner's VRAM above the reserve", [](ShareCase& c) {
    c.gpus = {10, 8000, 24576};
    c.tenants.gpu_mem_used_mb = 3000;  // host-only 5000 > 4096
    c.gpu = 0;
    c.ram = 16384;
    c.cpu = 4;
  });
  // The host's own load is 80 - 80 = 0, so no trigger fires; 60 - 80 is negative and is clamped to
  // zero.
  add("tenants above the GPU maximum", [](ShareCase& c) {
    c.gpus = {80, 0, 24576};
    c.tenants.gpu_util_pct = 80;
    c.gpu = 0;
    c.ram = 16384;
    c.cpu = 4;
  });
  // Zero has the opposite meaning to the CPU maximum, where it lifts the cap.
  add("no GPU maximum means no GPU share", [](ShareCase& c) {
    c.policy.max_tenant_gpu_util_pct = 0;
    c.gpu = 0;
    c.ram = 16384;
    c.cpu = 4;
  });
  add("owner's RAM above 85 %", [](ShareCase& c) {
    c.live.ram_used_bytes = 30000 * kMiB;
    c.tenants.ram_used_mb = 1000;  // host-only 29000 of 32768 = 88.5 %
    c.gpu = 60;
    c.ram = 0;
    c.cpu = 4;
  });
  // Reads and writes are added: 60 + 50 = 110 exceeds 100, though neither does alone.
  add("disk I/O above the reserve", [](ShareCase& c) {
    c.policy.reserved_disk_mbps = 100;
    c.live.disk_read_mbps = 60;
    c.live.disk_write_mbps = 50;
    c.gpu = 60;
    c.ram = 0;
    c.cpu = 4;
  });
  add("RAM below the cap is not raised", [](ShareCase& c) {
    c.live.ram_bytes = 16 * kGiB;
    c.live.ram_used_bytes = 2 * kGiB;
    c.gpu = 60;
    c.ram = 16384 - 2048 - 8192;
    c.cpu = 4;
  });
  // 8192 - 1024 - 8192 is negative, so the share is clamped to zero.
  add("RAM reserve larger than what is free", [](ShareCase& c) {
    c.live.ram_bytes = 8 * kGiB;
    c.live.ram_used_bytes = 1 * kGiB;
    c.gpu = 60;
    c.ram = 0;
    c.cpu = 4;
  });
  return cases;
}

TEST(ComputeShareableTest, Table) {
  for (const auto& c : shareCases()) {
    SCOPED_TRACE(c.name);
    client::Snapshot in = collectSnapshot(c.live, c.tenants, c.gpus, {});
    client::Snapshot out = computeShareable(in, c.policy, c.work_hours, c.cpus);
    EXPECT_DOUBLE_EQ(out.shareable_gpu_util_pct, c.gpu);
    EXPECT_EQ(out.shareable_ram_mb, c.ram);
    // The CPU share comes from fractional arithmetic, so it is compared with a tolerance, while
    // RAM is a whole number of MiB and must match exactly.
    EXPECT_NEAR(out.shareable_cpu_cores, c.cpu, 1e-9);

    // Nothing but the three shareable fields changes.
    EXPECT_EQ(out.timestamp, in.timestamp);
    EXPECT_EQ(out.host_gpu_util_pct, in.host_gpu_util_pct);
    EXPECT_EQ(out.host_ram_used_mb, in.host_ram_used_mb);
    EXPECT_EQ(out.host_ram_total_mb, in.host_ram_total_mb);
    EXPECT_EQ(out.host_cpu_util_pct, in.host_cpu_util_pct);
    EXPECT_EQ(out.disk_free_bytes, in.disk_free_bytes);
    EXPECT_EQ(out.disk_free_pct, in.disk_free_pct);
  }
}

TEST(ComputeShareableTest, KeepsThePreemptionReason) {
  client::Snapshot in = collectSnapshot(quietHost(), {}, {}, {});
  // collectSnapshot() leaves the reason empty, so it is set by hand to show that
  // computeShareable() carries it over.
  in.preemption_reason = "reason";
  EXPECT_EQ(computeShareable(in, defaultPolicy(), false, 4).preemption_reason, "reason");
}

}  // namespace
}  // namespace agent::telemetry
