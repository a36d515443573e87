/*
 * Gets a terminal program running inside a container and checks that it answers there.
 * ensureTtydInsideContainer drives the steps: probe, place the binary, wait for the container's
 * own command, start the program by exec, and probe again. Failed placing and starting do not end
 * the work, because the next probe decides the outcome; the end of the caller's context does. The
 * exec helpers put their own time limits on the context they are given. A separate coroutine
 * launches the setup script and leaves it running.
 */
#include "terminal/provision.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "docker/post_start.hpp"
#include "terminal/container_exec.hpp"
#include "terminal/host_cache.hpp"
#include "terminal/scripts.hpp"

namespace agent::terminal {

namespace asio = boost::asio;
namespace keys = core::log::keys;
using core::Errc;

// The paths are compared as whole strings, so a mount of a parent folder such as /usr/local does
// not count as a mount of a file below it.
bool hasMountAt(const docker::engine::ContainerInspect& info, std::string_view path) {
  for (const auto& m : info.mounts) {
    if (m.destination == path) return true;
  }
  return false;
}

Provisioner::Provisioner(std::shared_ptr<docker::engine::Client> client,
                         const TerminalSettings* settings, core::log::Logger logger)
    : client_(std::move(client)), settings_(settings), logger_(std::move(logger)) {}

// False also when the inspect fails. The callers then take the path that needs no exec, since an
// exec needs a running container.
asio::awaitable<bool> Provisioner::containerRunning(core::Context ctx, std::string container_id) {
  auto info = co_await client_->containerInspect(ctx, std::move(container_id));
  co_return info && info->state.running;
}

// Tries a mounted copy, then the host copy, then a download inside the container. The last one
// works by exec, so a container that is not running gets the host-side error instead.
asio::awaitable<core::Result<void>> Provisioner::injectTtydBinary(core::Context ctx,
                                                                  std::string container_id,
                                                                  std::string job_id) {
  // A read-only root cannot take the copy: such containers get the verified host copy as a
  // read-only mount when they are created.
  auto inspected = co_await client_->containerInspect(ctx, container_id);
  // A failed inspect, or a read-only root without the mount, goes on to the ordinary copy below.
  if (inspected && inspected->host_config && inspected->host_config->readonly_rootfs &&
      hasMountAt(*inspected, kTtydPath)) {
    logger_.info("ttyd binary mounted",
                 {{keys::kJobId, job_id}, {keys::kContainerId, container_id}});
    co_return core::ok();
  }

  auto host = co_await ensureCachedTtydBinary(ctx, *settings_);
  if (!host) {
    const bool running = co_await containerRunning(ctx, container_id);
    if (running) {
      logger_.warn("ttyd host cache miss, trying in-container download",
                   {{keys::kJobId, job_id}, {keys::kError, host.error()}});
      co_return co_await execDownloadTtyd(ctx, container_id, job_id);
    }
    co_return core::fail(host.error().wrap("ttyd host cache miss before start"));
  }
  std::string host_path = host->string();
  std::string target(kTtydPath);
  auto copied = co_await copyFileToContainer(ctx, client_, container_id, std::move(host_path),
                                             std::move(target));
  if (!copied) {
    const bool running = co_await containerRunning(ctx, container_id);
    if (running) {
      logger_.warn("docker cp ttyd failed, trying in-container download",
                   {{keys::kJobId, job_id}, {keys::kError, copied.error()}});
      co_return co_await execDownloadTtyd(ctx, container_id, job_id);
    }
    co_return core::fail(copied.error().wrap("docker cp ttyd before start"));
  }
  const bool running = co_await containerRunning(ctx, container_id);
  if (running) {
    // The copy has already succeeded, so a failed chmod is not an error here; a container not yet
    // started skips this because it cannot take an exec.
    auto chmod = co_await execChmodTtyd(ctx, container_id);
    (void)chmod;
  }
  logger_.info("ttyd binary injected",
               {{keys::kJobId, job_id}, {keys::kContainerId, container_id}});
  co_return core::ok();
}

asio::awaitable<core::Result<void>> Provisioner::execChmodTtyd(core::Context ctx,
                                                               std::string container_id) {
  const core::Context limited = ctx.withTimeout(settings_->timings.chmod_timeout);
  std::vector<std::string> cmd = {"/bin/chmod", "+x", std::string(kTtydPath)};
  co_return co_await execDetached(limited, client_, std::move(container_id), std::move(cmd));
}

asio::awaitable<core::Result<void>> Provisioner::execDownloadTtyd(core::Context ctx,
                                                                  std::string container_id,
                                                                  std::string job_id) {
  const core::Context limited = ctx.withTimeout(settings_->timings.download_timeout);
  std::string script =
      ttydDownloadScript({settings_->mirror_url, settings_->upstream_url}, settings_->sha256);
  std::optional<std::string> what = "download";
  auto ran = co_await runBashScript(limited, client_, std::move(container_id), std::move(script),
                                    std::move(what));
  if (!ran) co_return core::fail(ran.error());
  if (ran->exit_code != 0) {
    co_return core::failf(Errc::kUnknown, "ttyd download exit {}", ran->exit_code);
  }
  logger_.info("ttyd downloaded in container", {{keys::kJobId, job_id}});
  co_return core::ok();
}

// Runs the kill script, waits, starts a new process detached and waits again. Both pauses and all
// engine calls share one start_timeout, so that limit must be longer than kill_settle and
// start_settle together.
asio::awaitable<core::Result<void>> Provisioner::execDetachStartTtyd(core::Context ctx,
                                                                     std::string container_id,
                                                                     std::string job_id) {
  const auto& t = settings_->timings;
  const core::Context limited = ctx.withTimeout(t.start_timeout);
  docker::engine::ExecConfig kill;
  kill.cmd = {"/bin/bash", "-lc", ttydKillScript()};
  kill.attach_stdout = false;
  kill.attach_stderr = false;
  auto kill_id = co_await client_->execCreate(limited, container_id, std::move(kill));
  if (kill_id) {
    auto started = co_await client_->execStartDetached(limited, *kill_id, false);
    (void)started;
    // The kill runs detached and nothing reports its end; the pause gives it time to finish before
    // the new process appears, which it could otherwise hit.
    const bool slept = co_await limited.sleep(t.kill_settle);
    if (!slept) co_return core::fail(limited.errOrCancelled());
  }
  std::vector<std::string> cmd = ttydCommand();
  auto started = co_await execDetached(limited, client_, container_id, std::move(cmd),
                                       "exec create start", "exec start detach");
  if (!started) co_return core::fail(started.error());
  // An accepted exec does not show that the program came up, so success here means only that it
  // was launched; the caller probes afterwards.
  const bool slept = co_await limited.sleep(t.start_settle);
  if (!slept) co_return core::fail(limited.errOrCancelled());
  logger_.info("ttyd started (detached)",
               {{keys::kJobId, job_id}, {keys::kContainerId, container_id}});
  co_return core::ok();
}

asio::awaitable<core::Result<void>> Provisioner::probeTtydInsideContainer(
    core::Context ctx, std::string container_id) {
  const core::Context limited = ctx.withTimeout(settings_->timings.probe_timeout);
  std::string script = ttydProbeScript();
  auto ran = co_await runBashScript(limited, client_, std::move(container_id), std::move(script));
  if (!ran) co_return core::fail(ran.error());
  if (ran->exit_code == 0) co_return core::ok();
  // The script's output makes the more telling message; the exit code stands in when nothing is
  // left after cleaning.
  const std::string output = docker::cleanExecText(ran->output);
  if (output.empty()) {
    co_return core::failf(Errc::kUnknown, "in-container ttyd probe failed: exit {}",
                          ran->exit_code);
  }
  co_return core::failf(Errc::kUnknown, "in-container ttyd probe failed: {}", output);
}

// Gives true once a probe succeeds, false when the phase runs out, and an error only when ctx
// ends. The time is checked after the probe, so even a phase of zero probes once. With a phase of
// 3 s, an interval of 1 s and fast failures, probes start at about 0, 1, 2 and 3 s.
asio::awaitable<core::Result<bool>> Provisioner::probePhase(core::Context ctx,
                                                            std::string container_id,
                                                            std::chrono::milliseconds phase) {
  const auto deadline = core::Context::Clock::now() + phase;
  for (;;) {
    auto probed = co_await probeTtydInsideContainer(ctx, container_id);
    if (probed) co_return true;
    // ctx is the caller's, without the probe's own limit, so a probe that runs into probe_timeout
    // is retried and does not end the phase.
    if (ctx.done()) co_return core::fail(ctx.errOrCancelled());
    if (core::Context::Clock::now() >= deadline) co_return false;
    const bool slept = co_await ctx.sleep(settings_->timings.probe_interval);
    if (!slept) co_return core::fail(ctx.errOrCancelled());
  }
}

asio::awaitable<core::Result<void>> Provisioner::ensureTtydInsideContainer(core::Context ctx,
                                                                           std::string container_id,
                                                                           bool quick,
                                                                           std::string job_id) {
  const auto& t = settings_->timings;
  auto first = co_await probeTtydInsideContainer(ctx, container_id);
  if (first) co_return core::ok();

  auto injected = co_await injectTtydBinary(ctx, container_id, job_id);
  // Not fatal: the container may already hold a working copy, and the phase below finds out.
  if (!injected) {
    logger_.warn("ttyd inject failed", {{keys::kJobId, job_id}, {keys::kError, injected.error()}});
  }

  // The container's own command is ttyd, so it normally comes up here.
  auto entry = co_await probePhase(ctx, container_id, quick ? t.entry_phase_quick : t.entry_phase);
  if (!entry) co_return core::fail(entry.error());
  if (*entry) {
    logger_.info("ttyd ready in-container (entrypoint)",
                 {{keys::kJobId, job_id}, {"quick", quick}});
    co_return core::ok();
  }

  auto started = co_await execDetachStartTtyd(ctx, container_id, job_id);
  if (!started) {
    // Running into start_timeout leaves ctx itself open, so the work goes on to the next probes;
    // only the end of ctx stops it.
    if (ctx.done()) co_return core::fail(ctx.errOrCancelled());
    logger_.warn("ttyd detach start failed",
                 {{keys::kJobId, job_id}, {keys::kError, started.error()}});
  }
  auto detached =
      co_await probePhase(ctx, container_id, quick ? t.detach_phase_quick : t.detach_phase);
  if (!detached) co_return core::fail(detached.error());
  if (*detached) {
    logger_.info("ttyd ready in-container (detach)", {{keys::kJobId, job_id}, {"quick", quick}});
    co_return core::ok();
  }

  // Last attempt: a second kill and start, then a single probe whose result is the answer, so the
  // start's own outcome can be dropped.
  auto again = co_await execDetachStartTtyd(ctx, container_id, job_id);
  (void)again;
  auto last = co_await probeTtydInsideContainer(ctx, container_id);
  if (!last) co_return core::fail(last.error().wrap("ttyd unreachable inside container"));
  co_return core::ok();
}

// Launches the setup script and returns without waiting for it to finish. The caller gets no
// result, so failures show only in the log; the time limit is there for the create and start calls
// made here.
asio::awaitable<void> Provisioner::runDevboxBackgroundSetup(core::Context ctx,
                                                            std::string container_id,
                                                            std::string job_id) {
  const core::Context limited = ctx.withTimeout(settings_->timings.setup_timeout);
  docker::engine::ExecConfig cfg;
  cfg.cmd = {"/bin/bash", "-lc", devboxSetupScript()};
  cfg.attach_stdout = false;
  cfg.attach_stderr = false;
  auto created = co_await client_->execCreate(limited, container_id, std::move(cfg));
  if (!created) {
    logger_.warn("devbox setup exec create failed",
                 {{keys::kJobId, job_id}, {keys::kError, created.error()}});
    co_return;
  }
  auto started = co_await client_->execStartDetached(limited, *created, false);
  if (!started) {
    logger_.warn("devbox setup start failed",
                 {{keys::kJobId, job_id}, {keys::kError, started.error()}});
    co_return;
  }
  logger_.info("devbox background setup started", {{keys::kJobId, job_id}});
}

}  // namespace agent::terminal
