#include <errno.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture_tree.hpp"
#include "platform/host.hpp"

namespace agent::platform {
namespace {

using namespace std::chrono_literals;
using platform::testing::FixtureTree;
using platform::testing::readFixture;
using ::testing::Contains;
using ::testing::ElementsAre;

// A host tree with the standard fixtures and a reader on it whose clocks the test moves.
class HostReaderFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.write("proc/meminfo", readFixture("meminfo"));
    tree_.write("proc/stat", readFixture("stat_1"));
    tree_.write("proc/diskstats", readFixture("diskstats"));
    tree_.write("proc/net/dev", readFixture("net_dev"));
    for (const char* disk : {"sda", "nvme0n1", "mmcblk0", "cciss!c0d0", "loop0", "dm-0", "md0",
                             "zram0", "sr0", "ram0"}) {
      tree_.mkdir(std::string("sys/block/") + disk);
    }
  }

  HostReaderOptions options() {
    HostReaderOptions o;
    o.root = tree_.root();
    o.steady_now = [this] { return steady_; };
    o.system_now = [this] { return system_; };
    o.run_command = [this](const std::vector<std::string>& argv) -> core::Result<std::string> {
      commands_.push_back(argv);
      if (!command_output_) return core::fail(core::Errc::kNotFound, "exec: not found");
      return *command_output_;
    };
    return o;
  }

  FixtureTree tree_;
  std::chrono::steady_clock::time_point steady_{1000s};
  std::chrono::system_clock::time_point system_{std::chrono::seconds(1'700'000'000)};
  std::optional<std::string> command_output_;
  std::vector<std::vector<std::string>> commands_;
};

TEST_F(HostReaderFixture, CollectReportsLinuxFacts) {
  HostReader reader(options());
  Info info = reader.collect();
  EXPECT_EQ(info.os, "linux");
  EXPECT_EQ(info.ram_bytes, 16777216LL * 1024);
  EXPECT_GE(info.cpu_cores, 1);
  EXPECT_FALSE(info.arch.empty());
  EXPECT_NE(info.arch, "x86_64");  // mapped to the platform's names
}

TEST_F(HostReaderFixture, FirstLiveSampleHasNoRatesButFullMemoryAndVolume) {
  HostReader reader(options());
  LiveMetrics m = reader.collectLive(Info{});
  EXPECT_EQ(m.ram_bytes, 16777216LL * 1024);      // re-read because Info had none
  EXPECT_EQ(m.ram_used_bytes, 4194304LL * 1024);  // MemTotal - MemAvailable
  EXPECT_EQ(m.disk_read_mbps, 0);
  EXPECT_EQ(m.disk_write_mbps, 0);
  EXPECT_EQ(m.net_rx_mbps, 0);
  EXPECT_EQ(m.net_tx_mbps, 0);
  EXPECT_EQ(m.cpu_util_pct, 0);
  // The fixture root's own file system stands in for the root volume.
  EXPECT_GT(m.disk_total_bytes, 0);
  EXPECT_LE(m.disk_free_bytes, m.disk_total_bytes);
  EXPECT_NEAR(m.disk_used_pct,
              100.0 * static_cast<double>(m.disk_total_bytes - m.disk_free_bytes) /
                  static_cast<double>(m.disk_total_bytes),
              1e-9);

  Info known;
  known.ram_bytes = 123;
  EXPECT_EQ(reader.collectLive(known).ram_bytes, 123);  // the static fact wins when set
}

TEST_F(HostReaderFixture, SecondSampleReportsRatesCpuAndIgnoresPartitionsAndVirtualDisks) {
  HostReader reader(options());
  (void)reader.collectLive(Info{});

  // 2 s later: sda read 10 MiB (20480 sectors); its partition, the loop device, dm-0, md0
  // and zram0 all show huge traffic that must not count. eth0 received 4 MiB, lo 1 GiB.
  steady_ += 2s;
  tree_.write("proc/diskstats",
              "   7 0 loop0 100 0 900000 10 0 0 0 0 0 10 10\n"
              "   8 0 sda 50 0 21480 20 60 0 2000 30 0 40 50\n"
              "   8 1 sda1 30 0 800000 10 40 0 900000 20 0 20 30\n"
              " 259 0 nvme0n1 70 0 3000 20 80 0 4000 30 0 40 50\n"
              " 179 0 mmcblk0 5 0 10 1 6 0 20 1 0 2 2\n"
              " 104 0 cciss/c0d0 9 0 100 1 9 0 8392 1 0 2 2\n"
              " 253 0 dm-0 90 0 802500 20 90 0 803500 30 0 40 50\n"
              "   9 0 md0 90 0 807000 20 90 0 807000 30 0 40 50\n"
              " 252 0 zram0 90 0 809000 20 90 0 809000 30 0 40 50\n");
  tree_.write("proc/net/dev",
              "Inter-|   Receive |  Transmit\n"
              " face |bytes packets errs drop fifo frame compressed multicast|bytes\n"
              "    lo: 1073746824 50 0 0 0 0 0 0 1073746824 50 0 0 0 0 0 0\n"
              "  eth0: 4195304 10 0 0 0 0 0 0 2000 20 0 0 0 0 0 0\n"
              " wlan0: 300 3 0 0 0 0 0 0 400 4 0 0 0 0 0 0\n");
  tree_.write("proc/stat", readFixture("stat_2"));

  LiveMetrics m = reader.collectLive(Info{});
  EXPECT_DOUBLE_EQ(m.disk_read_mbps, 5.0);
  EXPECT_DOUBLE_EQ(m.disk_write_mbps, 2.0);  // cciss/c0d0 wrote 8192 sectors = 4 MiB
  EXPECT_DOUBLE_EQ(m.net_rx_mbps, 2.0);
  EXPECT_DOUBLE_EQ(m.net_tx_mbps, 0.0);
  EXPECT_DOUBLE_EQ(m.cpu_util_pct, 40.0);
}

TEST_F(HostReaderFixture, DisksByNameWhenSysBlockIsMissing) {
  std::filesystem::remove_all(tree_.root() / "sys");
  HostReader reader(options());
  (void)reader.collectLive(Info{});
  steady_ += 1s;
  tree_.write("proc/diskstats",
              "   8 0 sda 50 0 3048 20 60 0 2000 30 0 40 50\n"      // +1 MiB read
              "   8 1 sda1 30 0 900600 10 40 0 1500 20 0 20 30\n"   // partition
              " 259 0 nvme0n1 70 0 3000 20 80 0 6048 30 0 40 50\n"  // +1 MiB written
              " 259 1 nvme0n1p1 70 0 903000 20 80 0 4000 30 0 40 50\n"
              "   7 0 loop0 100 0 900000 10 0 0 0 0 0 10 10\n"
              " 253 0 dm-0 90 0 902500 20 90 0 3500 30 0 40 50\n"
              " 179 0 mmcblk0 5 0 10 1 6 0 20 1 0 2 2\n"
              " 104 0 cciss/c0d0 9 0 100 1 9 0 200 1 0 2 2\n");
  LiveMetrics m = reader.collectLive(Info{});
  EXPECT_DOUBLE_EQ(m.disk_read_mbps, 1.0);
  EXPECT_DOUBLE_EQ(m.disk_write_mbps, 1.0);
}

TEST_F(HostReaderFixture, UnreadableCountersReportZeroAndKeepTheRateState) {
  HostReader reader(options());
  (void)reader.collectLive(Info{});
  const std::string disks = readFixture("diskstats");

  steady_ += 1s;
  std::filesystem::remove(tree_.root() / "proc/diskstats");
  std::filesystem::remove(tree_.root() / "proc/stat");
  std::filesystem::remove(tree_.root() / "proc/meminfo");
  LiveMetrics gap = reader.collectLive(Info{});
  EXPECT_EQ(gap.disk_read_mbps, 0);
  EXPECT_EQ(gap.cpu_util_pct, 0);
  EXPECT_EQ(gap.ram_bytes, 0);
  EXPECT_EQ(gap.ram_used_bytes, 0);

  // Back again 1 s later with sda +2 MiB: measured against the sample before the gap (2 s),
  // not against zeros.
  steady_ += 1s;
  std::string grown = disks;
  grown.replace(grown.find("sda 50 0 1000"), 13, "sda 50 0 5096");
  tree_.write("proc/diskstats", grown);
  EXPECT_DOUBLE_EQ(reader.collectLive(Info{}).disk_read_mbps, 1.0);
}

TEST_F(HostReaderFixture, ActivityFromLoginSession) {
  const auto now_us =
      std::chrono::duration_cast<std::chrono::microseconds>(system_.time_since_epoch()).count();
  command_output_ =
      "IdleHint=yes\nIdleSinceHint=" + std::to_string(now_us - 312'000'000) + "\nLockedHint=yes\n";
  HostReader reader(options());
  UserActivity a = reader.collectUserActivity();
  EXPECT_EQ(a.idle_seconds, 312);
  EXPECT_TRUE(a.screen_locked);
  EXPECT_FALSE(a.foreground_fs);
  EXPECT_FALSE(a.on_battery);
  EXPECT_EQ(a.sampled_at, system_);
  ASSERT_EQ(commands_.size(), 1u);
  EXPECT_THAT(commands_[0], ElementsAre("loginctl", "show-session", "auto", "--property=IdleHint",
                                        "--property=IdleSinceHint", "--property=LockedHint"));

  command_output_ =
      "IdleHint=no\nIdleSinceHint=" + std::to_string(now_us - 5'000'000) + "\nLockedHint=no\n";
  a = reader.collectUserActivity();
  EXPECT_EQ(a.idle_seconds, 0);
  EXPECT_FALSE(a.screen_locked);
}

TEST_F(HostReaderFixture, HeadlessHostReportsUnknownIdleUnlockedAndMains) {
  struct Case {
    const char* name;
    std::optional<std::string> output;
  };
  const Case cases[] = {
      {"loginctl missing or failing", std::nullopt},
      {"output without session hints", std::string("Failed to connect to bus: Host is down\n")},
      {"empty output", std::string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    command_output_ = c.output;
    HostReader reader(options());
    UserActivity a = reader.collectUserActivity();
    EXPECT_EQ(a.idle_seconds, 999999);
    EXPECT_FALSE(a.screen_locked);
    EXPECT_FALSE(a.foreground_fs);
    EXPECT_FALSE(a.on_battery);
  }
}

// Without logind every ask fails and costs a child process: an unreadable session is
// remembered for a minute on the steady clock, a readable one is asked for every time.
TEST_F(HostReaderFixture, UnreadableSessionIsAskedForAgainOnlyAfterAMinute) {
  const auto now_us =
      std::chrono::duration_cast<std::chrono::microseconds>(system_.time_since_epoch()).count();
  const std::string session =
      "IdleHint=yes\nIdleSinceHint=" + std::to_string(now_us - 90'000'000) + "\nLockedHint=no\n";
  struct Case {
    const char* name;
    std::optional<std::string> unreadable;
  };
  const Case cases[] = {
      {"loginctl failing", std::nullopt},
      {"output without session hints", std::string("Could not get session: No such device\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    commands_.clear();
    command_output_ = c.unreadable;
    HostReader reader(options());
    EXPECT_EQ(reader.collectUserActivity().idle_seconds, kIdleSecondsUnknown);
    ASSERT_EQ(commands_.size(), 1u);

    // A session appearing inside the hold is not seen yet, and nothing is started.
    command_output_ = session;
    for (auto step : {1s, 30s, 28s}) {
      steady_ += step;
      EXPECT_EQ(reader.collectUserActivity().idle_seconds, kIdleSecondsUnknown);
    }
    EXPECT_EQ(commands_.size(), 1u);
    steady_ += 999ms;  // 59.999 s after the failed ask
    EXPECT_EQ(reader.collectUserActivity().idle_seconds, kIdleSecondsUnknown);
    EXPECT_EQ(commands_.size(), 1u);

    // At the minute it is asked for again and seen; a readable session is never held.
    steady_ += 1ms;
    EXPECT_EQ(reader.collectUserActivity().idle_seconds, 90);
    steady_ += 1ms;
    EXPECT_EQ(reader.collectUserActivity().idle_seconds, 90);
    EXPECT_EQ(commands_.size(), 3u);

    // The session going away starts a new hold from that ask.
    command_output_ = c.unreadable;
    steady_ += 5s;
    EXPECT_EQ(reader.collectUserActivity().idle_seconds, kIdleSecondsUnknown);
    command_output_ = session;
    steady_ += 59s;
    EXPECT_EQ(reader.collectUserActivity().idle_seconds, kIdleSecondsUnknown);
    EXPECT_EQ(commands_.size(), 4u);
    steady_ += 1s;
    EXPECT_EQ(reader.collectUserActivity().idle_seconds, 90);
    EXPECT_EQ(commands_.size(), 5u);
  }
}

TEST_F(HostReaderFixture, BatteryFromPowerSupplies) {
  tree_.write("sys/class/power_supply/BAT0/type", "Battery\n");
  tree_.write("sys/class/power_supply/BAT0/status", "Discharging\n");
  tree_.write("sys/class/power_supply/AC/type", "Mains\n");
  tree_.write("sys/class/power_supply/AC/online", "0\n");
  HostReader reader(options());
  EXPECT_TRUE(reader.collectUserActivity().on_battery);

  tree_.write("sys/class/power_supply/AC/online", "1\n");
  EXPECT_FALSE(reader.collectUserActivity().on_battery);

  // A desktop whose only battery is a wireless mouse's.
  std::filesystem::remove_all(tree_.root() / "sys/class/power_supply");
  tree_.write("sys/class/power_supply/hid-mouse-battery/type", "Battery\n");
  tree_.write("sys/class/power_supply/hid-mouse-battery/status", "Discharging\n");
  tree_.write("sys/class/power_supply/hid-mouse-battery/scope", "Device\n");
  EXPECT_FALSE(reader.collectUserActivity().on_battery);
}

TEST_F(HostReaderFixture, ProcessNamesFromCommAndExecutable) {
  tree_.write("proc/1/comm", "systemd\n");
  tree_.symlink("proc/1/exe", "/usr/lib/systemd/systemd");
  tree_.write("proc/42/comm", "Web Content\n");
  tree_.symlink("proc/42/exe", "/usr/lib/firefox-esr/firefox-esr");
  tree_.write("proc/77/comm", "steamwebhelper\n");
  tree_.symlink("proc/77/exe", "/home/owner/.steam/ubuntu12_64/steamwebhelper (deleted)");
  tree_.write("proc/99/comm", "kworker/0:1-events\n");  // kernel thread: no exe link
  tree_.write("proc/self/comm", "not-a-pid\n");
  tree_.mkdir("proc/123");  // ended between the listing and the reads
  HostReader reader(options());
  EXPECT_THAT(
      reader.listProcessNames(),
      ElementsAre("Web Content", "firefox-esr", "kworker/0:1-events", "steamwebhelper", "systemd"));
}

TEST_F(HostReaderFixture, EmptyRootYieldsZeros) {
  FixtureTree empty;
  HostReaderOptions o = options();
  o.root = empty.root() / "missing";
  HostReader reader(o);
  EXPECT_EQ(reader.collect().ram_bytes, 0);
  LiveMetrics m = reader.collectLive(Info{});
  EXPECT_EQ(m.ram_bytes, 0);
  EXPECT_EQ(m.ram_used_bytes, 0);
  EXPECT_EQ(m.disk_total_bytes, 0);
  EXPECT_EQ(m.disk_used_pct, 0);
  EXPECT_TRUE(reader.listProcessNames().empty());
}

TEST(PlatformDiskUsageTest, ExistingAndMissingPaths) {
  auto [total, free] = platformDiskUsage("/");
  EXPECT_GT(total, 0);
  EXPECT_GE(free, 0);
  EXPECT_LE(free, total);
  EXPECT_EQ(platformDiskUsage("/no/such/path/anywhere"),
            (std::pair<std::int64_t, std::int64_t>{0, 0}));
  EXPECT_EQ(platformDiskUsage(""), (std::pair<std::int64_t, std::int64_t>{0, 0}));
}

// The real readers on this machine: values must be plausible, whatever the machine.
TEST(HostReaderRealTest, PlausibleValuesOnThisMachine) {
  Info info = collect();
  EXPECT_GE(info.cpu_cores, 1);
  EXPECT_GT(info.ram_bytes, 0);
  EXPECT_EQ(info.os, "linux");
  EXPECT_FALSE(info.arch.empty());
  EXPECT_FALSE(info.hostname.empty());

  LiveMetrics first = collectLive(info);
  LiveMetrics m = collectLive(info);
  for (const LiveMetrics& s : {first, m}) {
    EXPECT_EQ(s.ram_bytes, info.ram_bytes);
    EXPECT_GT(s.ram_used_bytes, 0);
    EXPECT_LE(s.ram_used_bytes, s.ram_bytes);
    EXPECT_GT(s.disk_total_bytes, 0);
    EXPECT_LE(s.disk_free_bytes, s.disk_total_bytes);
    EXPECT_GE(s.disk_used_pct, 0);
    EXPECT_LE(s.disk_used_pct, 100);
    EXPECT_GE(s.cpu_util_pct, 0);
    EXPECT_LE(s.cpu_util_pct, 100);
    EXPECT_GE(s.disk_read_mbps, 0);
    EXPECT_GE(s.disk_write_mbps, 0);
    EXPECT_GE(s.net_rx_mbps, 0);
    EXPECT_GE(s.net_tx_mbps, 0);
  }

  // This test program itself is running.
  auto names = listProcessNames();
  EXPECT_THAT(names, Contains(std::string(program_invocation_short_name).substr(0, 15)));

  UserActivity a = collectUserActivity();
  EXPECT_GE(a.idle_seconds, 0);
  EXPECT_FALSE(a.foreground_fs);
  EXPECT_NE(a.sampled_at, std::chrono::system_clock::time_point{});
}

}  // namespace
}  // namespace agent::platform
