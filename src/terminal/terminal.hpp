#pragma once

// The web terminal of development containers, as the rest of the agent sees it: it provides
// the run lifecycle's and reconciliation's terminal steps (docker::TerminalSupport), keeps each
// terminal job's exec relay in the executor's job registry, and gives the relay paths their
// hooks (remap a stale terminal port, heal a port that stopped answering, persist a port that
// was rewritten).
//
// Every method may be called from any task; per-job state lives in the registry (its lock is
// never held across an engine call, and relays are closed after it is released). Background
// work (development set-up, periodic re-checks, port reports) runs in the terminal's task
// group; the re-checks end with their job's context.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "client/records.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/task_group.hpp"
#include "docker/executor.hpp"
#include "docker/run_lifecycle.hpp"
#include "relay/hooks.hpp"
#include "terminal/exec_relay.hpp"
#include "terminal/provision.hpp"
#include "terminal/settings.hpp"

namespace agent::terminal {

// Phase detail of the report that tells the platform a terminal's new port.
inline constexpr std::string_view kPhasePortRemapped = "ttyd relay port remapped";

// Sends one status report (the agent's job reporter); false when it failed (already logged).
using StatusReportFn =
    std::function<boost::asio::awaitable<bool>(core::Context, client::JobStatusUpdate)>;

struct TerminalDeps {
  std::shared_ptr<docker::Executor> executor;  // required
  TerminalSettings settings;
  boost::asio::any_io_executor io;  // runs the background tasks
  StatusReportFn report;            // the port-rewritten report; none: not sent
  core::log::Logger logger = core::log::defaultLogger();
};

class Terminal final : public docker::TerminalSupport,
                       public std::enable_shared_from_this<Terminal> {
 public:
  explicit Terminal(TerminalDeps deps);
  ~Terminal() override;

  const TerminalSettings& settings() const { return settings_; }
  Provisioner& provisioner() { return provisioner_; }
  core::TaskGroup& tasks() { return tasks_; }

  // --- docker::TerminalSupport
  // Read-only mounts of the trusted host copies of ttyd and termpipe at their container paths,
  // for a terminal job whose root file system stays read-only (the engine refuses copies into
  // such a container); nothing for other jobs. Errors of the ttyd copy; a termpipe copy that
  // cannot be had is logged and left out (the relay's pipe falls back).
  boost::asio::awaitable<core::Result<std::vector<docker::Mount>>> mounts(
      core::Context ctx, docker::JobSpec spec) override;
  boost::asio::awaitable<core::Result<void>> inject(core::Context ctx, std::string container_id,
                                                    std::string job_id) override;
  boost::asio::awaitable<core::Result<void>> ensure(core::Context ctx, std::string container_id,
                                                    docker::JobSpec spec) override;
  void startSetup(core::Context job_ctx, std::string container_id, docker::JobSpec spec) override;
  void startRecheck(core::Context job_ctx, std::string container_id, docker::JobSpec spec) override;

  // --- provisioning budget
  // Makes sure the terminal runs in the container and the job's relay answers: does nothing
  // for a job that wants no terminal; an existing relay that answers within 0.8 s is kept,
  // a dead one is stopped ("ttyd relay present but HTTP dead; rebuilding"); then
  // ensureTtydInsideContainer (its error unchanged) and ensureJobTtydRelay ("ttyd relay: %w").
  [[nodiscard]] boost::asio::awaitable<core::Result<void>> ensureDevboxTtydWithBudget(
      core::Context ctx, std::string container_id, bool quick, docker::JobSpec spec);
  // Every re-check interval until ctx ends, ensureDevboxTtydWithBudget (not quick); failures
  // are logged ("ttyd re-ensure failed"). Returns at once for a job that wants no terminal.
  [[nodiscard]] boost::asio::awaitable<void> reensureDevboxTtydLoop(core::Context ctx,
                                                                    std::string container_id,
                                                                    docker::JobSpec spec);

  // --- relay binding
  // Stores a terminal job's JobSpec in its registry entry (others: nothing).
  void bindJobTtydSpec(const std::string& job_id, const docker::JobSpec& spec);
  // The job's relay port, 0 without one.
  int ttydRelayPort(const std::string& job_id) const;
  // Takes the job's relay out of its entry and closes it.
  void stopTtydRelay(const std::string& job_id);
  // Makes sure the job has a healthy relay and returns its port (0 for a non-terminal job):
  // a healthy current relay is kept; otherwise a new one is started on the preferred port
  // (the JobSpec's host port for 7681, else 7681) and installed in the entry, which then
  // publishes that port alone; the replaced relay is closed. When the start fails the current
  // relay's port is returned if it is healthy after all, else the start error. A job that
  // was untracked meanwhile: the new relay is closed, "job %s not tracked for ttyd relay".
  [[nodiscard]] boost::asio::awaitable<core::Result<int>> ensureJobTtydRelay(
      core::Context ctx, std::string container_id, docker::JobSpec spec);

  // --- hooks of the relay paths (see port_match.hpp for the matching rules)
  std::string remapPublishedTtydPort(const std::string& port_text) const;
  std::string jobIdForLocalPort(const std::string& port_text) const;
  // Rebuilds the terminal of the job a port belongs to (quick budgets) and returns its relay
  // port. Errors: kInvalidArgument "invalid host port %q"; kNotFound "no running job for host
  // port %d" (also when the job wants no terminal: healing never makes one a terminal job);
  // ensureDevboxTtydWithBudget's error; "ttyd relay not ready after heal for port %d".
  [[nodiscard]] boost::asio::awaitable<core::Result<std::string>> healLocalPort(
      core::Context ctx, std::string port_text);
  // Reports the job of `from` (else of `to`) as running with its terminal on `to`
  // ({_local_port, port_7681}), under 8 s; logs "persisted remapped ttyd port" on success.
  [[nodiscard]] boost::asio::awaitable<void> persistRewrittenPort(std::string from, std::string to);

  relay::HealLocalPortFn healHook();
  relay::RemapLocalPortFn remapHook();
  // Starts persistRewrittenPort in the task group; returns at once.
  relay::PortRewrittenFn portRewrittenHook();

 private:
  RelayDeps relayDeps() const;

  std::shared_ptr<docker::Executor> executor_;
  TerminalSettings settings_;
  StatusReportFn report_;
  core::log::Logger logger_;
  Provisioner provisioner_;
  core::TaskGroup tasks_;
};

}  // namespace agent::terminal
