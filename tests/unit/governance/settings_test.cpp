/*
 * Checks how configuration values become governance settings, with window texts turned into
 * minutes of the day and idle times below 1 replaced by defaults when they are read.
 */
#include "governance/settings.hpp"

#include <gtest/gtest.h>

#include "config/config.hpp"

namespace agent::governance {
namespace {

TEST(SettingsTest, FromConfig) {
  config::Config cfg;
  cfg.max_concurrent_jobs = 3;
  cfg.available_hours = {{"22:00", "06:00"}, {" 7:05", "bad"}};
  cfg.idle_auto_pause_disabled = true;
  cfg.idle_threshold_sec = 0;
  cfg.idle_resume_after_sec = 600;

  const GovernanceSettings s = settingsFromConfig(cfg);
  EXPECT_EQ(s.max_concurrent_jobs, 3);
  // 22:00 becomes 1320 and 06:00 becomes 360. The unreadable "bad" turns into 0, and its window is
  // kept, not dropped.
  EXPECT_EQ(s.available_windows, (std::vector<DailyWindow>{{22 * 60, 6 * 60}, {7 * 60 + 5, 0}}));
  EXPECT_TRUE(s.idle_auto_pause_disabled);
  EXPECT_EQ(s.effectiveIdleThresholdSec(), 180);
  EXPECT_EQ(s.effectiveIdleResumeAfterSec(), 600);
}

TEST(SettingsTest, IdleDefaultsBelowOne) {
  GovernanceSettings s;
  s.idle_threshold_sec = -5;
  s.idle_resume_after_sec = 0;
  EXPECT_EQ(s.effectiveIdleThresholdSec(), 180);
  EXPECT_EQ(s.effectiveIdleResumeAfterSec(), 300);
  // 1 is the smallest value taken as given.
  s.idle_threshold_sec = 1;
  s.idle_resume_after_sec = 1;
  EXPECT_EQ(s.effectiveIdleThresholdSec(), 1);
  EXPECT_EQ(s.effectiveIdleResumeAfterSec(), 1);
}

TEST(SettingsTest, NoAvailableHoursMeansNoWindows) {
  config::Config cfg;
  EXPECT_TRUE(settingsFromConfig(cfg).available_windows.empty());
}

}  // namespace
}  // namespace agent::governance
