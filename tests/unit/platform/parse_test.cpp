/*
 * Feeds fixture texts and inline strings to the host-metric parsers and compares the results with
 * values worked out by hand, so the figures don't depend on the machine running them. Some parsers
 * work in stages: two parsed CPU samples go on to cpuBusyPct, and parsed session hints go on to
 * idleSecondsFromHints together with a fixed clock value. Other checks run one function over a
 * table of rows. Expected figures for fixture-based tests are tied to the fixture contents, so a
 * change to one needs a matching change to the other. The tests keep no state for each other and
 * can run in any order.
 */
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture_tree.hpp"
#include "platform/parse/activity_math.hpp"
#include "platform/parse/host_facts.hpp"
#include "platform/parse/io_counters.hpp"
#include "platform/parse/power_supply.hpp"
#include "platform/parse/proc_stat.hpp"
#include "platform/parse/session_hints.hpp"
#include "platform/parse/tasklist.hpp"

namespace agent::platform::parse {
namespace {

using platform::testing::readFixture;
using ::testing::ElementsAre;

TEST(MeminfoTest, ReadsTotalAndAvailableInBytes) {
  // The text gives sizes in kB, meaning 1024 bytes, so the parser has to scale them: 16777216 kB
  // becomes 16 GiB and 12582912 kB becomes 12 GiB.
  auto info = parseMeminfo(readFixture("meminfo"));
  EXPECT_EQ(info.total_bytes, std::optional<std::int64_t>(16777216LL * 1024));
  EXPECT_EQ(info.available_bytes, std::optional<std::int64_t>(12582912LL * 1024));
}

TEST(MeminfoTest, MissingOrMalformedLinesStayEmpty) {
  // MemFree must not stand in for the available figure, and a value that is not a number leaves
  // its field empty. Empty rather than 0 lets a caller tell "unknown" from "no memory".
  auto info = parseMeminfo("MemFree: 12 kB\nMemTotal: lots kB\n");
  EXPECT_FALSE(info.total_bytes.has_value());
  EXPECT_FALSE(info.available_bytes.has_value());
  EXPECT_FALSE(parseMeminfo("").total_bytes.has_value());
}

TEST(ProcStatTest, AggregateLineExcludesGuestTimeAndCountsIowaitAsIdle) {
  auto t = parseProcStatCpu(readFixture("stat_1"));
  ASSERT_TRUE(t.has_value());
  // user 1000 + system 500 + idle 8000 + iowait 500; guest 100 is already inside user.
  EXPECT_EQ(t->total, 10000u);
  // Busy is the total less idle and iowait: 10000 - 8000 - 500 = 1500.
  EXPECT_EQ(t->busy, 1500u);
}

TEST(ProcStatTest, BusyShareBetweenTwoSamples) {
  auto a = parseProcStatCpu(readFixture("stat_1"));
  auto b = parseProcStatCpu(readFixture("stat_2"));
  ASSERT_TRUE(a && b);
  // busy +800 of total +2000.
  EXPECT_DOUBLE_EQ(cpuBusyPct(*a, *b), 40.0);
  // Going backwards (counters reset) or standing still never yields a share.
  EXPECT_EQ(cpuBusyPct(*b, *a), 0.0);
  // Equal samples have a total delta of 0, which must be caught before the division.
  EXPECT_EQ(cpuBusyPct(*a, *a), 0.0);
}

TEST(ProcStatTest, RefusesTextWithoutUsableCpuLine) {
  // A per-core "cpu0" line shares the prefix but is not the aggregate, so matching on "cpu" alone
  // is not enough. The next two texts lack the idle column or hold a bad number; either refuses
  // the whole line instead of reading the field as 0.
  EXPECT_FALSE(parseProcStatCpu("cpu0 1 2 3 4 5\nintr 1\n").has_value());
  EXPECT_FALSE(parseProcStatCpu("cpu 1 2 3\n").has_value());
  EXPECT_FALSE(parseProcStatCpu("cpu 1 2 x 4 5\n").has_value());
  // Old kernels print only four values.
  auto t = parseProcStatCpu("cpu 10 0 10 80\n");
  ASSERT_TRUE(t.has_value());
  // 10 + 0 + 10 + 80 = 100, of which 80 is idle. The absent iowait column counts as 0.
  EXPECT_EQ(t->total, 100u);
  EXPECT_EQ(t->busy, 20u);
}

TEST(DiskstatsTest, ParsesSectorsAsBytesForShortAndLongLines) {
  auto disks = parseDiskstats(readFixture("diskstats"));
  // Stops the test before the fixed indexes below could run past a shorter vector. Those indexes
  // also rely on rows keeping the order of the text.
  ASSERT_EQ(disks.size(), 15u);
  EXPECT_EQ(disks[1].name, "sda");
  // Diskstats counts sectors of 512 bytes whatever the sector size of the disk itself.
  EXPECT_EQ(disks[1].read_bytes, 1000u * 512);
  EXPECT_EQ(disks[1].write_bytes, 2000u * 512);
  EXPECT_EQ(disks[6].name, "mmcblk0");  // a 14-field line
  EXPECT_EQ(disks[6].write_bytes, 20u * 512);
  // Six fields end at the sectors read, with no written count, so the row is dropped instead of
  // half filled.
  EXPECT_TRUE(parseDiskstats("8 0 sda 1 2 3\n").empty());
}

TEST(DiskstatsTest, WholeDiskRules) {
  // Sysfs writes the slash of a device name as "!", so cciss/c0d0 has to be looked up as
  // cciss!c0d0.
  const std::set<std::string> sys_block = {"sda",  "nvme0n1", "mmcblk0", "cciss!c0d0", "loop0",
                                           "dm-0", "md0",     "zram0",   "sr0",        "ram0"};
  struct Case {
    const char* name;
    bool with_sys;
    bool without_sys;
  };
  // Being listed in sys/block is needed but not enough: loop0, dm-0 and md0 are listed and still
  // refused. Without the list the name alone decides, which is why vda and hdc turn true there
  // while partitions stay false.
  const Case cases[] = {
      {"sda", true, true},         {"sda1", false, false},      {"sdaa12", false, false},
      {"vda", false, true},  // vda absent from this sys/block
      {"vdb3", false, false},      {"xvda1", false, false},     {"hdc", false, true},
      {"nvme0n1", true, true},     {"nvme0n1p1", false, false}, {"mmcblk0", true, true},
      {"mmcblk0p1", false, false}, {"cciss/c0d0", true, true},  {"cciss/c0d0p1", false, false},
      {"loop0", false, false},     {"dm-0", false, false},      {"md0", false, false},
      {"zram0", false, false},     {"sr0", false, false},       {"ram0", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isWholeDisk(c.name, sys_block), c.with_sys);
    EXPECT_EQ(isWholeDisk(c.name, std::nullopt), c.without_sys);
  }
}

TEST(DiskstatsTest, SumsOnlyWholeDisksWithAndWithoutSysBlock) {
  const std::string text = readFixture("diskstats");
  const std::set<std::string> sys_block = {"sda",  "nvme0n1", "mmcblk0", "cciss!c0d0", "loop0",
                                           "dm-0", "md0",     "zram0",   "sr0",        "ram0"};
  // sda + nvme0n1 + mmcblk0 + cciss/c0d0.
  const IoTotals expected{(1000u + 3000u + 10u + 100u) * 512, (2000u + 4000u + 20u + 200u) * 512};
  // 4110 sectors read make 2104320 bytes and 6220 written make 3184640. Adding partitions or dm
  // and md devices would count the same transfer twice.
  EXPECT_EQ(sumWholeDisks(text, sys_block), expected);
  EXPECT_EQ(sumWholeDisks(text, std::nullopt), expected);
  // A sys/block that lists only sda narrows the sum to it.
  EXPECT_EQ(sumWholeDisks(text, std::set<std::string>{"sda"}),
            (IoTotals{1000u * 512, 2000u * 512}));
}

// A row with three values has a receive count but not the transmit count further along, so it must
// add nothing at all, not even its 1 received byte.
TEST(NetDevTest, SumsEveryInterfaceButLoopback) {
  EXPECT_EQ(sumNetDev(readFixture("net_dev")), (IoTotals{1300, 2400}));
  // Header lines, malformed rows and an empty text add nothing.
  EXPECT_EQ(sumNetDev("eth0: 1 2 3\nbogus line\n"), (IoTotals{0, 0}));
  EXPECT_EQ(sumNetDev(""), (IoTotals{0, 0}));
}

TEST(SessionHintsTest, ParsesKeyValueLines) {
  // The split is at the first "=", so the value of Name keeps its own "=". Lines without "=" or
  // with an empty key are dropped, a later duplicate replaces the earlier value, and a trailing CR
  // is removed.
  auto kv = parseKeyValueLines("IdleHint=yes\nName=a=b\nnoequals\n=x\nIdleHint=no\r\n");
  // Checked before the lookups, because operator[] on a map would insert an absent key.
  EXPECT_EQ(kv.size(), 2u);
  EXPECT_EQ(kv["IdleHint"], "no");
  EXPECT_EQ(kv["Name"], "a=b");
}

TEST(SessionHintsTest, IdleTimeIsRelativeToNow) {
  using namespace std::chrono;
  const system_clock::time_point now{seconds(1'700'000'000)};
  // IdleSinceHint is a wall-clock time in microseconds since the epoch, so the rows are built as
  // offsets from this value.
  const auto now_us = duration_cast<microseconds>(now.time_since_epoch()).count();
  struct Case {
    std::string name;
    std::string output;
    std::optional<std::int64_t> idle;  // nullopt: not a session
    bool locked;
  };
  const std::vector<Case> cases = {
      {"idle for 250.9 s",
       "IdleHint=yes\nIdleSinceHint=" + std::to_string(now_us - 250'900'000) + "\nLockedHint=no\n",
       250, false},
      {"active session",
       "IdleHint=no\nIdleSinceHint=" + std::to_string(now_us - 5'000'000) + "\nLockedHint=no\n", 0,
       false},
      {"locked and idle",
       "IdleHint=yes\nIdleSinceHint=" + std::to_string(now_us - 70'000'000) + "\nLockedHint=yes\n",
       70, true},
      {"idle since the future", "IdleHint=yes\nIdleSinceHint=" + std::to_string(now_us + 10) + "\n",
       0, false},
      {"idle since unknown", "IdleHint=yes\nIdleSinceHint=0\n", 999999, false},
      {"no lock hint on old logind", "IdleHint=no\n", 0, false},
      {"no idle hint", "LockedHint=yes\n", std::nullopt, false},
      {"garbled idle hint", "IdleHint=maybe\n", std::nullopt, false},
      {"error text", "Failed to get session path: No session\n", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hints = parseSessionHints(c.output);
    ASSERT_EQ(hints.has_value(), c.idle.has_value());
    // Both sides are empty here, and dereferencing either one below would be undefined.
    if (!hints) continue;
    // 999999 is the caller's fallback for an idle session whose start is given as 0. Otherwise
    // whole seconds are cut, not rounded (250.9 gives 250), and a start in the future gives 0.
    EXPECT_EQ(idleSecondsFromHints(*hints, now, 999999), *c.idle);
    EXPECT_EQ(hints->locked, c.locked);
  }
}

TEST(PowerSupplyTest, OnBatteryOnlyWhenASystemBatteryDischargesWithoutExternalPower) {
  const PowerSupply battery_discharging{"Battery", "Discharging", "", ""};
  const PowerSupply battery_charging{"Battery", "Charging", "", ""};
  const PowerSupply mouse_battery{"Battery", "Discharging", "Device", ""};
  const PowerSupply ac_online{"Mains", "", "", "1"};
  const PowerSupply ac_offline{"Mains", "", "", "0"};
  const PowerSupply usb_online{"USB", "", "", "1"};
  const PowerSupply usb_c_online{"USB_C", "", "", "1"};
  struct Case {
    const char* name;
    std::vector<PowerSupply> supplies;
    bool on_battery;
  };
  // Any supply reporting online "1" outweighs a discharging battery, wherever it stands in the
  // list. A battery with scope "Device" belongs to a peripheral and says nothing about the host.
  const std::vector<Case> cases = {
      {"desktop without supplies", {}, false},
      {"laptop unplugged", {battery_discharging, ac_offline}, true},
      {"battery without any mains entry", {battery_discharging}, true},
      {"laptop plugged in", {battery_discharging, ac_online}, false},
      {"charging over USB", {usb_online, battery_discharging}, false},
      {"charging over USB-C", {battery_discharging, usb_c_online}, false},
      {"charging", {battery_charging, ac_offline}, false},
      {"desktop with a wireless mouse", {mouse_battery}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isOnBattery(c.supplies), c.on_battery);
  }
}

TEST(ActivityMathTest, IdleSecondsFromTicks) {
  struct Case {
    std::uint32_t tick;
    std::uint32_t last_input;
    std::int64_t idle;
  };
  // Ticks are milliseconds and the result is cut to whole seconds: 2500 ms gives 2. In the last
  // row plain unsigned subtraction would give 4294967 s, so an input later than the tick has to be
  // caught first.
  const Case cases[] = {
      {10'000, 10'000, 0},
      {10'999, 10'000, 0},
      {12'500, 10'000, 2},
      {0xFFFFFFFFu, 0, 4'294'967},
      {500, 0xFFFFFF00u, 0},  // the tick wrapped below the last input
      {0, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.tick << " " << c.last_input);
    EXPECT_EQ(idleSecondsFromTicks(c.tick, c.last_input), c.idle);
  }
}

TEST(ActivityMathTest, FullScreenNeedsTheWholePrimaryScreen) {
  struct Case {
    const char* name;
    WindowRect rect;
    bool full;
  };
  // The rows compare size, not position: the second-monitor window is 1920 by 1080 and counts,
  // while a top edge of 1 leaves a height of 1079. The extreme row has a width of 2^32 - 1, which
  // overflows 32-bit arithmetic, so the subtraction needs a wider type.
  const Case cases[] = {
      {"borderless, exactly the screen", {0, 0, 1920, 1080}, true},
      {"one pixel narrower", {0, 0, 1919, 1080}, false},
      {"one pixel lower", {0, 1, 1920, 1080}, false},
      {"maximised with borders past the edges", {-8, -8, 1928, 1088}, true},
      {"on the second monitor", {1920, 0, 3840, 1080}, true},
      {"small window", {100, 100, 900, 700}, false},
      {"extreme coordinates", {INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(coversScreen(c.rect, 1920, 1080), c.full);
  }
}

TEST(TasklistTest, FirstColumnOfEachRow) {
  // A doubled quote inside a field stands for one quote. The blank first line and the row whose
  // quote never closes yield no name.
  const std::string output =
      "\r\n"
      "\"System Idle Process\",\"0\",\"Services\",\"0\",\"8 K\"\r\n"
      "\"steamwebhelper.exe\",\"4242\",\"Console\",\"1\",\"120,340 K\"\r\n"
      "\"odd\"\"name.exe\",\"7\",\"Console\",\"1\",\"1 K\"\r\n"
      "\"broken\r\n";
  EXPECT_THAT(parseTasklistCsv(output),
              ElementsAre("System Idle Process", "steamwebhelper.exe", "odd\"name.exe"));
  // Tasklist prints this notice instead of rows when nothing matches; it has no opening quote, so
  // it must not turn into a process name.
  EXPECT_TRUE(parseTasklistCsv("INFO: No tasks are running which match the specified criteria.\r\n")
                  .empty());
}

TEST(HostFactsTest, ArchitectureNames) {
  EXPECT_EQ(archFromMachine("x86_64"), "amd64");
  EXPECT_EQ(archFromMachine("aarch64"), "arm64");
  EXPECT_EQ(archFromMachine("i686"), "386");
  // This name comes back unchanged, unlike the three above.
  EXPECT_EQ(archFromMachine("riscv64"), "riscv64");
}

}  // namespace
}  // namespace agent::platform::parse
