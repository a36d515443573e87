/*
 * Checks which reason, if any, hostLoadReason gives for a load snapshot judged against a policy.
 * Each case starts from the same quiet host and built-in policy, edits one or both, and compares
 * the returned string, where an empty one means that no limit was crossed. Several cases cross
 * more than one limit to fix the ranking, with low free disk ahead of the rest. No engine, clock
 * or kept state is involved, so the cases can stand in any order.
 */
#include "governance/load_rules.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "governance/reasons.hpp"
#include "unit/governance/engine_fixture.hpp"

namespace agent::governance {
namespace {

using testing::builtInPolicy;
using testing::quietHost;

// host and policy are edits applied to fresh copies, so a case spells out only the fields it is
// about.
struct LoadCase {
  std::string name;
  std::function<void(client::Snapshot&)> host;
  std::function<void(client::Policy&)> policy;
  std::string want;
};

// A generic lambda, so the same no-op converts to both the snapshot and the policy function type.
const auto kSame = [](auto&) {};

TEST(HostLoadTest, Table) {
  const std::vector<LoadCase> cases = {
      {"quiet host", kSame, kSame, ""},
      {"tenant GPU use is not the host's",
       [](client::Snapshot& s) {
         // Only the host's share counts: 50 - 20 = 30 stays under the trigger of 40, while 50 - 5
         // = 45 in the next case crosses it.
         s.host_gpu_util_pct = 50;
         s.tenant_gpu_util_pct = 20;
       },
       kSame, ""},
      {"host GPU above the trigger",
       [](client::Snapshot& s) {
         s.host_gpu_util_pct = 50;
         s.tenant_gpu_util_pct = 5;
       },
       kSame, reason::kHostGpuBusy},
      {"GPU exactly at the trigger", [](client::Snapshot& s) { s.host_gpu_util_pct = 40; }, kSame,
       ""},
      {"CPU above the trigger", [](client::Snapshot& s) { s.host_cpu_util_pct = 90.5; }, kSame,
       reason::kHostCpuBusy},
      {"CPU exactly at the trigger", [](client::Snapshot& s) { s.host_cpu_util_pct = 90; }, kSame,
       ""},
      {"CPU after GPU: the later test names the reason",
       [](client::Snapshot& s) {
         s.host_gpu_util_pct = 90;
         s.host_cpu_util_pct = 95;
       },
       kSame, reason::kHostCpuBusy},
      {"RAM percent above the trigger", [](client::Snapshot& s) { s.host_ram_used_mb = 30000; },
       [](client::Policy& p) { p.reserved_ram_mb = 0; }, reason::kHostRamBusy},
      {"RAM below the reserve outranks the RAM percent",
       [](client::Snapshot& s) { s.host_ram_used_mb = 30000; }, kSame, reason::kRamBelowReserve},
      {"tenant RAM is not the host's",
       [](client::Snapshot& s) {
         s.host_ram_used_mb = 30000;
         s.tenant_ram_used_mb = 20000;
       },
       kSame, ""},
      {"RAM below the reserve alone",
       [](client::Snapshot& s) {
         // 3000 of 10000 MB is only 30 percent in use, so the reserve answers here and not the
         // percent trigger.
         s.host_ram_total_mb = 10000;
         s.host_ram_used_mb = 3000;
       },
       kSame, reason::kRamBelowReserve},
      {"unknown RAM total leaves nothing above the reserve",
       [](client::Snapshot& s) {
         // A missing RAM total errs towards busy, unlike a missing disk total further down, which
         // raises no reason.
         s.host_ram_total_mb = 0;
         s.host_ram_used_mb = 0;
       },
       kSame, reason::kRamBelowReserve},
      {"host VRAM above the reserve",
       [](client::Snapshot& s) {
         // The host's share is 5000 - 500 = 4500 MB. The CPU is over its trigger too, which shows
         // that VRAM outranks it.
         s.host_gpu_mem_used_mb = 5000;
         s.tenant_gpu_mem_used_mb = 500;
         s.host_cpu_util_pct = 95;
       },
       kSame, reason::kHostVramBusy},
      {"disk I/O trigger off by default",
       [](client::Snapshot& s) {
         s.disk_read_mbps = 900;
         s.disk_write_mbps = 900;
       },
       kSame, ""},
      {"disk I/O above a set trigger",
       [](client::Snapshot& s) {
         // Reads and writes are added up: 60 + 50 = 110 passes the limit of 100, though neither
         // would alone.
         s.disk_read_mbps = 60;
         s.disk_write_mbps = 50;
       },
       [](client::Policy& p) { p.trigger_disk_io_above_mbps = 100; }, reason::kDiskIoHigh},
      {"free disk just under 10%",
       [](client::Snapshot& s) { s.disk_free_bytes = s.disk_total_bytes / 1000 * 99; }, kSame,
       reason::kDiskFreeLow},
      {"free disk exactly 10%",
       [](client::Snapshot& s) { s.disk_free_bytes = s.disk_total_bytes / 10; }, kSame, ""},
      {"unknown disk total counts as free",
       [](client::Snapshot& s) {
         s.disk_total_bytes = 0;
         s.disk_free_bytes = 0;
       },
       kSame, ""},
      {"low disk outranks every other reason",
       [](client::Snapshot& s) {
         // A twentieth is 5 percent free, below the 10 percent limit. The other loads are set high
         // as well, so the result shows rank and not just detection.
         s.disk_free_bytes = s.disk_total_bytes / 20;
         s.host_gpu_util_pct = 90;
         s.host_cpu_util_pct = 95;
         s.host_gpu_mem_used_mb = 20000;
         s.disk_read_mbps = 500;
       },
       [](client::Policy& p) { p.trigger_disk_io_above_mbps = 100; }, reason::kDiskFreeLow},
      {"free-disk limit below 1 means 10%",
       [](client::Snapshot& s) { s.disk_free_bytes = s.disk_total_bytes / 20; },
       [](client::Policy& p) { p.trigger_disk_free_below_pct = 0; }, reason::kDiskFreeLow},
      {"a lower free-disk limit tolerates 5%",
       [](client::Snapshot& s) { s.disk_free_bytes = s.disk_total_bytes / 20; },
       [](client::Policy& p) { p.trigger_disk_free_below_pct = 3; }, ""},
      {"zero limits switch their tests off",
       [](client::Snapshot& s) {
         // The disk figures are left alone on purpose: a zero free-disk limit does not switch that
         // test off but means 10 percent.
         s.host_gpu_util_pct = 100;
         s.host_cpu_util_pct = 100;
         s.host_ram_used_mb = 32768;
         s.host_gpu_mem_used_mb = 24576;
       },
       [](client::Policy& p) { p = client::Policy{}; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client::Snapshot s = quietHost();
    client::Policy p = builtInPolicy();
    c.host(s);
    c.policy(p);
    EXPECT_EQ(hostLoadReason(s, p), c.want);
  }
}

}  // namespace
}  // namespace agent::governance
