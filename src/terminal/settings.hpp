#pragma once

// Fixed names and the settings of the web terminal: where the terminal program (ttyd) comes
// from, which copy of it is trusted, where the host keeps its copies, and the time budgets of
// provisioning and of the exec relay.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"

namespace agent::terminal {

// The terminal's port inside the container, always.
inline constexpr int kTtydPort = 7681;
inline constexpr std::string_view kTtydPath = "/usr/local/bin/ttyd";
inline constexpr std::string_view kTermpipePath = "/usr/local/bin/termpipe";
// The host cache folder (under the agent's data directory) and the names of the copies in it.
inline constexpr std::string_view kCacheDirName = "orvane-agent-cache";
inline constexpr std::string_view kTtydFileName = "ttyd.x86_64";
inline constexpr std::string_view kTermpipeFileName = "termpipe";
// A ttyd file smaller than this is never a usable copy (the release executable is larger).
inline constexpr std::uintmax_t kMinTtydBytes = 500000;
// Connections one exec relay bridges at once; more are closed at once.
inline constexpr int kMaxRelayConnections = 16;

// The terminal's command line, as the container command and for a start by hand. "-i lo"
// binds the container's loopback only: the exec relay and the in-container probe use
// 127.0.0.1:7681, and nothing else may reach a writable shell at the container's address.
std::vector<std::string> ttydCommand();

// Time budgets; the defaults are the production values, tests shorten them.
struct TerminalTimings {
  // Host download (whole request) and the in-container download exec.
  std::chrono::milliseconds download_timeout{std::chrono::seconds(90)};
  std::chrono::milliseconds chmod_timeout{std::chrono::seconds(20)};
  // Start by hand: the whole call, the pause after the kill script, the wait after the start.
  std::chrono::milliseconds start_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds kill_settle{200};
  std::chrono::milliseconds start_settle{800};
  // One in-container probe, and the pause between probes of a phase.
  std::chrono::milliseconds probe_timeout{std::chrono::seconds(8)};
  std::chrono::milliseconds probe_interval{400};
  // Probe phases: under the container's own command, then after a start by hand.
  std::chrono::milliseconds entry_phase{std::chrono::seconds(20)};
  std::chrono::milliseconds entry_phase_quick{std::chrono::seconds(3)};
  std::chrono::milliseconds detach_phase{std::chrono::seconds(20)};
  std::chrono::milliseconds detach_phase_quick{std::chrono::seconds(6)};
  // Check of an existing relay before the terminal is ensured again.
  std::chrono::milliseconds relay_check{800};
  // The periodic re-check of a running terminal (the first one an interval after start).
  std::chrono::milliseconds recheck_interval{std::chrono::seconds(30)};
  // Engine calls of the one-off development set-up.
  std::chrono::milliseconds setup_timeout{std::chrono::minutes(20)};
  // Exec relay: warm probe (limit of the whole probe, maximum wait of its HTTP attempts),
  // health check, attach of one bridge's exec, termpipe's chmod.
  std::chrono::milliseconds warm_probe_limit{std::chrono::seconds(25)};
  std::chrono::milliseconds warm_probe_wait{std::chrono::seconds(20)};
  std::chrono::milliseconds healthy_wait{1500};
  std::chrono::milliseconds attach_timeout{std::chrono::seconds(20)};
  std::chrono::milliseconds termpipe_chmod_timeout{std::chrono::seconds(15)};
  // Loopback HTTP checks: one attempt, and the pause between attempts.
  std::chrono::milliseconds http_attempt{std::chrono::seconds(2)};
  std::chrono::milliseconds http_interval{800};
  // Report of a rewritten terminal port to the platform.
  std::chrono::milliseconds rewrite_report_timeout{std::chrono::seconds(8)};
};

struct TerminalSettings {
  // Download sources of ttyd, tried in this order (empty: skipped).
  std::string mirror_url;
  std::string upstream_url;
  // Expected SHA-256 of ttyd (lower-case hex). Every copy used (cached, beside the executable,
  // downloaded on the host or in a container) must have it; empty accepts none.
  std::string sha256;
  // Host cache folder (created with mode 0700).
  std::filesystem::path cache_dir;
  // Folder of the agent's executable, searched (and its "bin") for a ttyd copy first.
  std::optional<std::filesystem::path> exe_dir;
  // The termpipe executable carried by the agent (embeddedTermpipe() in production).
  std::string_view termpipe;
  TerminalTimings timings;
};

// The settings of an agent run: URLs and digest from the configuration, the cache folder under
// the data directory, the executable's folder from /proc/self/exe (none when unreadable), the
// embedded termpipe, production timings.
TerminalSettings settingsFromConfig(const config::Config& cfg,
                                    const std::filesystem::path& data_dir);

}  // namespace agent::terminal
