#pragma once

// The self-update task: asks the release channel for a newer build, and when one exists and
// the host is idle (or the platform insists) downloads it, verifies it, swaps it in and starts
// it, then ends this process.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/records.hpp"
#include "config/config.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "update/binary_swap.hpp"
#include "update/download.hpp"

namespace agent::client {
class Client;
}

namespace agent::update {

inline constexpr std::chrono::nanoseconds kFirstCheckDelay = std::chrono::seconds(5);
inline constexpr std::chrono::nanoseconds kRetryDelay = std::chrono::seconds(45);
inline constexpr std::chrono::nanoseconds kMaxCheckDelay = std::chrono::minutes(2);
inline constexpr std::chrono::nanoseconds kFallbackInterval = std::chrono::minutes(5);
inline constexpr std::chrono::nanoseconds kCheckTimeout = std::chrono::seconds(45);
inline constexpr std::chrono::nanoseconds kDownloadTimeout = std::chrono::minutes(15);

// The part of the platform client the updater uses.
class ReleaseApi {
 public:
  virtual ~ReleaseApi() = default;
  [[nodiscard]] virtual boost::asio::awaitable<core::Result<client::ReleaseCheckResponse>>
  checkReleaseUpdate(core::Context ctx, std::string channel, std::string platform,
                     std::string current_version) = 0;
  [[nodiscard]] virtual std::string serverBaseUrl() const = 0;
};

// ReleaseApi over the platform client (which must outlive it).
class ClientReleaseApi final : public ReleaseApi {
 public:
  explicit ClientReleaseApi(client::Client* client) : client_(client) {}
  boost::asio::awaitable<core::Result<client::ReleaseCheckResponse>> checkReleaseUpdate(
      core::Context ctx, std::string channel, std::string platform,
      std::string current_version) override;
  std::string serverBaseUrl() const override;

 private:
  client::Client* client_;
};

// ORVANE_AGENT_AUTO_UPDATE: trimmed, lower-cased "0", "no", "off" or "false" disables.
bool autoUpdateDisabledByEnv(std::optional<std::string_view> value);

// The configured channel, "stable" when empty after trimming.
std::string updateChannel(const config::Config& cfg);

// How one check ended, for the loop's pacing.
enum class CheckOutcome { kUpToDate, kDeferred, kFailed, kRestarting };

// The wait before the next check: 45 s after a failure or a deferral, otherwise the
// configured interval (5 minutes when zero or negative); never more than 2 minutes.
std::chrono::nanoseconds nextCheckDelay(CheckOutcome outcome, std::chrono::nanoseconds interval);

struct UpdaterOptions {
  std::string channel{config::kDefaultAutoUpdateChannel};
  // Platform name of the release check: the OS the agent runs on ("linux" here).
  std::string platform;
  // The platform's own domain for the artifact-host check.
  std::string allowed_domain;
  // Number of active jobs (the executor's registry); absent: none.
  std::function<int()> active_jobs;
  core::log::Logger logger;

  // Seams for tests; empty means the real thing.
  std::function<core::Result<std::filesystem::path>()> locate_executable;  // executablePath
  std::function<core::Result<std::vector<std::string>>()> arguments;       // ownArguments
  Spawner spawn;                                                           // spawnDetached
  std::function<void(int status)> exit_process;  // flush the log, then _Exit
  std::function<boost::asio::awaitable<bool>(const core::Context& ctx,
                                             std::chrono::nanoseconds d)>
      sleep;                  // ctx.sleep
  std::string extra_ca_file;  // trusted besides the system store
  std::chrono::nanoseconds check_timeout = kCheckTimeout;
  std::chrono::nanoseconds download_timeout = kDownloadTimeout;
};

// The options of the agent's own loop: the configured channel, the given platform name, the
// artifact domain (ORVANE_UPDATE_ARTIFACT_DOMAIN, else the server URL's host) and the
// active-jobs function; the rest real.
UpdaterOptions updaterOptions(const config::Config& cfg, std::string platform,
                              std::function<int()> active_jobs);

// One check. Returns kUpToDate, kDeferred (available, jobs active, not forced) or
// kRestarting (the new agent was started and exit_process(0) was called); errors are the
// release check's error unchanged, kErrEmptyChecksum, "resolve artifact url: ...", the host
// check's error, "resolve executable: ...", "download artifact: ..." or "apply update: ...".
// A failed download or swap leaves no downloaded file behind.
[[nodiscard]] boost::asio::awaitable<core::Result<CheckOutcome>> checkOnce(
    core::Context ctx, ReleaseApi* api, const UpdaterOptions* options);

// The loop: returns at once ("agent auto-update disabled") when the configuration or
// ORVANE_AGENT_AUTO_UPDATE switches updates off; otherwise the first check 5 s after the
// start, then paced by nextCheckDelay, until ctx ends. api and options must outlive it.
[[nodiscard]] boost::asio::awaitable<void> runLoop(core::Context ctx, ReleaseApi* api,
                                                   const config::Config* cfg,
                                                   const UpdaterOptions* options);

}  // namespace agent::update
