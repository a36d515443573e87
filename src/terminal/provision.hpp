#pragma once

// Getting the terminal program (ttyd) into a tenant container and running: copy before start,
// in-container download and start by hand when anything goes wrong, probes from inside, and
// the one-off development set-up. Every operation talks to the engine through the executor's
// client; none takes a lock, so several tasks may work on one container at once (the run, the
// periodic re-check, relay healing).

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "docker/engine/engine.hpp"
#include "terminal/settings.hpp"

namespace agent::terminal {

// True when the inspected container has a mount whose destination is `path`.
bool hasMountAt(const docker::engine::ContainerInspect& info, std::string_view path);

class Provisioner {
 public:
  // `settings` must outlive the provisioner.
  Provisioner(std::shared_ptr<docker::engine::Client> client, const TerminalSettings* settings,
              core::log::Logger logger);

  // Puts ttyd at /usr/local/bin/ttyd. A read-only-root container that has it mounted needs
  // nothing. Otherwise the trusted host copy is copied in; when that copy cannot be had or
  // placed and the container runs, the in-container download's result is returned instead.
  // Errors for a container that does not run: "ttyd host cache miss before start: %w",
  // "docker cp ttyd before start: %w".
  [[nodiscard]] boost::asio::awaitable<core::Result<void>> injectTtydBinary(
      core::Context ctx, std::string container_id, std::string job_id);
  // chmod +x of the copy, detached, under 20 s; the command's outcome is not awaited.
  [[nodiscard]] boost::asio::awaitable<core::Result<void>> execChmodTtyd(core::Context ctx,
                                                                         std::string container_id);
  // Downloads ttyd inside the container (ttydDownloadScript) under 90 s: "exec create
  // download: %w", "exec attach download: %w", "ttyd download exit %d".
  [[nodiscard]] boost::asio::awaitable<core::Result<void>> execDownloadTtyd(
      core::Context ctx, std::string container_id, std::string job_id);
  // Kills stray ttyd processes, then starts ttyd detached, under 30 s, and waits 800 ms:
  // "exec create start: %w", "exec start detach: %w", the context's error.
  [[nodiscard]] boost::asio::awaitable<core::Result<void>> execDetachStartTtyd(
      core::Context ctx, std::string container_id, std::string job_id);
  // Success when ttyd answers on 127.0.0.1:7681 inside the container (ttydProbeScript, 8 s):
  // "in-container ttyd probe failed: <output>" or "... failed: exit %d"; engine errors as is.
  [[nodiscard]] boost::asio::awaitable<core::Result<void>> probeTtydInsideContainer(
      core::Context ctx, std::string container_id);
  // Probe; else inject, then probe phases under the container's command and after a start by
  // hand (quick: 3 s and 6 s, else 20 s each); last a second start and one probe:
  // "ttyd unreachable inside container: %w". The context's error when it ends during a wait.
  [[nodiscard]] boost::asio::awaitable<core::Result<void>> ensureTtydInsideContainer(
      core::Context ctx, std::string container_id, bool quick, std::string job_id);
  // Starts the development set-up script detached (20 minutes for the engine calls) and
  // returns; failures are logged only.
  [[nodiscard]] boost::asio::awaitable<void> runDevboxBackgroundSetup(core::Context ctx,
                                                                      std::string container_id,
                                                                      std::string job_id);

 private:
  // The container's running flag; false when it cannot be inspected.
  boost::asio::awaitable<bool> containerRunning(core::Context ctx, std::string container_id);
  // Probes until one succeeds or `phase` has passed; false when none did.
  boost::asio::awaitable<core::Result<bool>> probePhase(core::Context ctx, std::string container_id,
                                                        std::chrono::milliseconds phase);

  std::shared_ptr<docker::engine::Client> client_;
  const TerminalSettings* settings_;
  core::log::Logger logger_;
};

}  // namespace agent::terminal
