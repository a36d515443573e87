/*
 * Copies the owner's options out of the configuration and turns each pair of clock texts into a
 * window in minutes, so "22:00" to "06:00" becomes 1320 to 360.
 */
#include "governance/settings.hpp"

#include "config/config.hpp"

namespace agent::governance {

GovernanceSettings settingsFromConfig(const config::Config& cfg) {
  GovernanceSettings s;
  s.max_concurrent_jobs = cfg.max_concurrent_jobs;
  s.available_windows.reserve(cfg.available_hours.size());
  for (const auto& range : cfg.available_hours) {
    s.available_windows.push_back(
        DailyWindow{minuteOfDayOrZero(range.from), minuteOfDayOrZero(range.to)});
  }
  s.idle_auto_pause_disabled = cfg.idle_auto_pause_disabled;
  // Copied raw: values below 1 are kept here and replaced by the defaults only in the effective
  // getters.
  s.idle_threshold_sec = cfg.idle_threshold_sec;
  s.idle_resume_after_sec = cfg.idle_resume_after_sec;
  return s;
}

}  // namespace agent::governance
