// The engine on this machine's real probes: the platform's process list and clock.

#include "governance/host_deps.hpp"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/text.hpp"
#include "governance/reasons.hpp"
#include "unit/governance/engine_fixture.hpp"

namespace agent::governance {
namespace {

namespace fs = std::filesystem;

// Keeps the host's own probes and clock, but swaps the shareable-capacity step for fixed amounts
// and the default policy for the fixture's, so those two inputs are the same on every machine.
EngineDeps realDeps() {
  EngineDeps deps = hostDeps();
  deps.compute_shareable = [](client::Snapshot s, const client::Policy&, bool) {
    s.shareable_gpu_util_pct = 60;
    s.shareable_ram_mb = 16384;
    return s;
  };
  deps.default_policy = testing::builtInPolicy();
  return deps;
}

TEST(HostDepsTest, ThisTestProgramCountsAsAProtectedProcess) {
  std::error_code ec;
  // On Linux this link names the running binary. Where it cannot be read there is no own name to
  // look for, so the test is skipped, not failed.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) GTEST_SKIP() << "no /proc on this host";

  GovernanceSettings settings;
  settings.idle_auto_pause_disabled = true;
  Engine engine(settings, realDeps());

  client::Policy p = testing::builtInPolicy();
  // Baseline with a name meant to match nothing. The policy is all that changes before the second
  // evaluation, so the pause there comes from the process list.
  p.protected_processes = {"no-such-program-here"};
  engine.updatePolicy(p);
  Decision d = engine.evaluate(0, testing::quietHost(), {});
  EXPECT_EQ(d.action, Action::kAccept);

  // Part of our own name, upper-cased.
  p.protected_processes = {core::toUpperAscii(self.filename().string().substr(0, 8))};
  engine.updatePolicy(p);
  d = engine.evaluate(0, testing::quietHost(), {});
  EXPECT_EQ(d.action, Action::kPause) << p.protected_processes[0];
  EXPECT_EQ(d.reason, reason::kProtectedProcess);
}

int utcMinuteOfDay() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  return utc.tm_hour * 60 + utc.tm_min;
}

// The clock reads the process's local time zone: a zone 5 h 30 min east of UTC moves the
// time of day by 330 minutes.
TEST(HostDepsTest, SystemClockUsesLocalTime) {
  const char* old_tz = std::getenv("TZ");
  // A copy, because setenv may overwrite the storage getenv pointed into. old_tz is later tested
  // only for null, to tell an unset variable from an empty one.
  const std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "IST-5:30", 1);
  tzset();
  // Two UTC readings bracket the clock reading, so a minute that turns over in between still
  // matches one of them.
  const int before = utcMinuteOfDay();
  const ClockReading reading = readSystemClock();
  const int after = utcMinuteOfDay();
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();

  // The modulo carries the shift past midnight: 20:00 UTC is 1200, plus 330 is 1530, which wraps
  // to 90, or 01:30 local.
  const int want_before = (before + 330) % kMinutesPerDay;
  const int want_after = (after + 330) % kMinutesPerDay;
  EXPECT_TRUE(reading.minute_of_day == want_before || reading.minute_of_day == want_after)
      << reading.minute_of_day << " vs " << want_before;
}

}  // namespace
}  // namespace agent::governance
