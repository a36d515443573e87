/*
 * Polls for a newer agent build and replaces the running process with it. runLoop sleeps, calls
 * checkOnce and turns the outcome into the next delay through nextCheckDelay, so a failed check
 * costs only a wait. checkOnce runs the update as one sequence: ask the ReleaseApi, give way to
 * active jobs, check the checksum text and the URL, download next to the executable, swap, exit.
 * The options are held by pointer across suspensions, so they must stay alive and unmoved; their
 * function fields replace the real operations when set.
 */
#include "update/updater.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "client/client.hpp"
#include "core/text.hpp"
#include "core/version.hpp"
#include "update/artifact_url.hpp"

namespace agent::update {

namespace log = core::log;
using core::Errc;

namespace {

// Field names for checkOnce's log entries. "decision" appears both when the agent is up to date
// and when a build is available.
constexpr std::string_view kKeyCurrentVersion = "current_version";
constexpr std::string_view kKeyChannel = "channel";
constexpr std::string_view kKeyPlatform = "platform";
constexpr std::string_view kKeyDecision = "decision";
constexpr std::string_view kKeyBuild = "build";
constexpr std::string_view kKeyMustUpgrade = "must_upgrade";

// Returns false when the sleep did not run its course, which runLoop takes as the signal to end.
boost::asio::awaitable<bool> wait(const UpdaterOptions* o, const core::Context& ctx,
                                  std::chrono::nanoseconds d) {
  if (o->sleep) {
    bool slept = co_await o->sleep(ctx, d);
    co_return slept;
  }
  bool slept = co_await ctx.sleep(d);
  co_return slept;
}

// The error_code overload keeps a failed removal from throwing; a file that is already absent is
// no error at all.
void removeQuietly(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
}

}  // namespace

boost::asio::awaitable<core::Result<client::ReleaseCheckResponse>>
ClientReleaseApi::checkReleaseUpdate(core::Context ctx, std::string channel, std::string platform,
                                     std::string current_version) {
  auto r = co_await client_->checkReleaseUpdate(std::move(ctx), std::move(channel),
                                                std::move(platform), std::move(current_version));
  co_return r;
}

std::string ClientReleaseApi::serverBaseUrl() const { return client_->serverBaseUrl(); }

// An unset or empty variable leaves updates on, and so does any word outside the list: " OFF "
// disables, "disabled" does not. It can only switch updates off, since runLoop also requires the
// configuration to enable them.
bool autoUpdateDisabledByEnv(std::optional<std::string_view> value) {
  if (!value) return false;
  const std::string v = core::toLowerAscii(core::trimSpace(*value));
  return v == "0" || v == "no" || v == "off" || v == "false";
}

std::string updateChannel(const config::Config& cfg) {
  std::string_view c = core::trimSpace(cfg.auto_update_channel);
  return c.empty() ? std::string(config::kDefaultAutoUpdateChannel) : std::string(c);
}

UpdaterOptions updaterOptions(const config::Config& cfg, std::string platform,
                              std::function<int()> active_jobs) {
  UpdaterOptions o;
  o.channel = updateChannel(cfg);
  o.platform = std::move(platform);
  const char* domain = std::getenv(kEnvArtifactDomain);
  // getenv returns null for an unset variable, and a string_view must not be built from null,
  // hence the explicit nullopt.
  o.allowed_domain = artifactDomain(
      cfg.server_url, domain ? std::optional<std::string_view>(domain) : std::nullopt);
  o.active_jobs = std::move(active_jobs);
  return o;
}

// The cap is applied last, to the fallback too. After kUpToDate an interval of 30 s stays 30 s,
// one hour becomes 2 minutes, and zero becomes 5 minutes and then 2. After kFailed or kDeferred
// the result is 45 s whatever the interval.
std::chrono::nanoseconds nextCheckDelay(CheckOutcome outcome, std::chrono::nanoseconds interval) {
  std::chrono::nanoseconds d = interval;
  if (outcome == CheckOutcome::kFailed || outcome == CheckOutcome::kDeferred) {
    d = kRetryDelay;
  } else if (d <= std::chrono::nanoseconds::zero()) {
    d = kFallbackInterval;
  }
  return std::min(d, kMaxCheckDelay);
}

boost::asio::awaitable<core::Result<CheckOutcome>> checkOnce(core::Context ctx, ReleaseApi* api,
                                                             const UpdaterOptions* o) {
  const log::Logger& logger = o->logger;
  const std::string version = core::effectiveVersion();
  logger.info(
      "agent auto-update checking",
      {{kKeyCurrentVersion, version}, {kKeyChannel, o->channel}, {kKeyPlatform, o->platform}});

  // The check and the download each get their own deadline from ctx, so a slow answer does not eat
  // into the download's time.
  core::Context check_ctx = ctx.withTimeout(o->check_timeout);
  auto answer = co_await api->checkReleaseUpdate(check_ctx, o->channel, o->platform, version);
  if (!answer) co_return core::fail(answer.error());
  if (!answer->update_available || !answer->latest) {
    logger.info("agent auto-update up_to_date", {{kKeyDecision, answer->decision}});
    co_return CheckOutcome::kUpToDate;
  }
  const client::ReleaseInfo& latest = *answer->latest;
  logger.info("agent auto-update available", {{log::keys::kVersion, latest.version},
                                              {kKeyBuild, latest.build_number},
                                              {kKeyMustUpgrade, answer->must_upgrade},
                                              {kKeyDecision, answer->decision}});

  // Without an active_jobs function the host counts as idle. With 2 active jobs an optional
  // release is deferred, while a must_upgrade one only logs a warning and goes on.
  const int active = o->active_jobs ? o->active_jobs() : 0;
  if (active > 0) {
    if (!answer->must_upgrade) {
      logger.info("agent auto-update deferred",
                  {{log::keys::kReason, "active_jobs"}, {log::keys::kCount, active}});
      co_return CheckOutcome::kDeferred;
    }
    logger.warn("agent auto-update forcing despite active jobs",
                {{log::keys::kCount, active}, {log::keys::kVersion, latest.version}});
  }

  // downloadArtifact makes this check and the URL check as well. Making them here returns their
  // errors without the "download artifact" prefix, and before the executable is located or a file
  // is touched.
  if (core::trimSpace(latest.checksum_sha256).empty()) {
    co_return core::fail(Errc::kInvalidArgument, std::string(kErrEmptyChecksum));
  }
  auto url = resolveArtifactUrl(api->serverBaseUrl(), latest.artifact_url);
  if (!url) co_return core::fail(url.error().wrap("resolve artifact url"));
  if (auto allowed = assertAllowedArtifactUrl(*url, o->allowed_domain); !allowed) {
    co_return core::fail(allowed.error());
  }

  auto exe = o->locate_executable ? o->locate_executable() : executablePath();
  if (!exe) co_return core::fail(exe.error().wrap("resolve executable"));
  // Staged in the executable's own directory: for /opt/agent the bytes go to /opt/agent.new.part,
  // which is renamed to /opt/agent.new once verified. A leftover from an earlier attempt is
  // removed first.
  const std::filesystem::path target = exe->string() + ".new";
  removeQuietly(target);

  logger.info("agent auto-update downloading",
              {{log::keys::kUrl, core::redactUrl(*url)}, {log::keys::kVersion, latest.version}});
  DownloadOptions download;
  download.allowed_domain = o->allowed_domain;
  download.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(o->download_timeout);
  download.extra_ca_file = o->extra_ca_file;
  core::Context download_ctx = ctx.withTimeout(o->download_timeout);
  auto downloaded = co_await downloadArtifact(download_ctx, *url, target, latest.checksum_sha256,
                                              std::move(download));
  if (!downloaded) {
    removeQuietly(target);
    co_return core::fail(downloaded.error().wrap("download artifact"));
  }

  logger.info("agent auto-update applying", {{log::keys::kVersion, latest.version},
                                             {log::keys::kPath, exe->filename().string()}});
  ApplyOptions apply;
  apply.executable = *exe;
  apply.spawn = o->spawn;
  // From here on a verified file lies at target, so each failing exit has to remove it.
  auto args = o->arguments ? o->arguments() : ownArguments();
  if (!args) {
    removeQuietly(target);
    co_return core::fail(args.error().wrap("apply update: read arguments"));
  }
  apply.args = std::move(*args);
  if (auto applied = applyBinary(target, apply); !applied) {
    removeQuietly(target);
    co_return core::fail(applied.error().wrap("apply update"));
  }

  logger.info("agent auto-update restarting", {{log::keys::kVersion, latest.version}});
  if (o->exit_process) {
    o->exit_process(0);
  } else {
    // _Exit runs no destructors or atexit handlers and need not flush stdio buffers, so pending
    // log output has to be pushed out by hand.
    log::flush();
    std::fflush(stderr);
    std::_Exit(0);
  }
  // Reached only when exit_process is set and returns; it makes runLoop stop instead of scheduling
  // another check.
  co_return CheckOutcome::kRestarting;
}

boost::asio::awaitable<void> runLoop(core::Context ctx, ReleaseApi* api, const config::Config* cfg,
                                     const UpdaterOptions* o) {
  // The switches are read once, before the first wait; a later change of the environment variable
  // has no effect on a running loop.
  const char* env = std::getenv(config::kEnvAutoUpdate);
  const std::optional<std::string_view> env_value =
      env ? std::optional<std::string_view>(env) : std::nullopt;
  if (!cfg->auto_update_enabled || autoUpdateDisabledByEnv(env_value)) {
    o->logger.info("agent auto-update disabled");
    co_return;
  }
  std::chrono::nanoseconds delay = kFirstCheckDelay;
  for (;;) {
    bool slept = co_await wait(o, ctx, delay);
    if (!slept || ctx.done()) co_return;
    auto r = co_await checkOnce(ctx, api, o);
    CheckOutcome outcome = CheckOutcome::kFailed;
    if (!r) {
      // An error that arrives once ctx has ended is taken as part of shutdown, so it is not logged
      // as a failed check.
      if (ctx.done()) co_return;
      o->logger.warn("agent auto-update check failed", {{log::keys::kError, r.error()}});
    } else {
      outcome = *r;
      if (outcome == CheckOutcome::kRestarting) co_return;
    }
    delay = nextCheckDelay(outcome, cfg->auto_update_interval);
  }
}

}  // namespace agent::update
