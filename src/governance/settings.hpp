#pragma once

#include <vector>

#include "governance/time_window.hpp"

namespace agent::config {
struct Config;
}

namespace agent::governance {

inline constexpr int kDefaultIdleThresholdSec = 180;
inline constexpr int kDefaultIdleResumeAfterSec = 300;

// The owner's settings the engine works with, taken once from the configuration.
struct GovernanceSettings {
  // Capacity: at this many active jobs no new work is accepted.
  int max_concurrent_jobs = 1;
  // Local-time windows in which the host may work; empty means always.
  std::vector<DailyWindow> available_windows;
  // Switches off every owner-activity rule (input, locked screen, battery, full screen).
  bool idle_auto_pause_disabled = false;
  // Seconds without input after which the owner counts as away; < 1 means 180.
  int idle_threshold_sec = 0;
  // Seconds of continuous idleness before work paused for the owner resumes; < 1 means 300.
  int idle_resume_after_sec = 0;

  int effectiveIdleThresholdSec() const {
    return idle_threshold_sec < 1 ? kDefaultIdleThresholdSec : idle_threshold_sec;
  }
  int effectiveIdleResumeAfterSec() const {
    return idle_resume_after_sec < 1 ? kDefaultIdleResumeAfterSec : idle_resume_after_sec;
  }
};

// Builds the settings from a loaded configuration. Each available-hours entry becomes one
// window; an end that does not parse as "HH:MM" counts as 00:00 (the configuration is
// validated elsewhere; an odd entry narrows the window rather than failing the agent).
GovernanceSettings settingsFromConfig(const config::Config& cfg);

}  // namespace agent::governance
