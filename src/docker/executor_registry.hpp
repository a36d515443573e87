#pragma once

// The job registry: the jobs whose containers this agent process runs or has re-attached, and
// the clean-up functions tied to them (workspace sync server, checkpoint transfer server,
// relay-port registrations, terminal relay).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/log.hpp"
#include "docker/gpu_alloc.hpp"
#include "docker/job_params.hpp"
#include "netpolicy/relay_ports.hpp"

namespace agent::docker {

// A job's running web-terminal relay as the registry keeps it. The terminal code implements
// it; close() stops the relay and must be idempotent.
class TerminalRelayHandle {
 public:
  virtual ~TerminalRelayHandle() = default;
  virtual void close() = 0;
  // The loopback port the relay listens on (< 1 while it has none).
  virtual int port() const = 0;
};

// Time source of the registry (registration times, the idle-pause grace period).
using RegistryClock = std::function<std::chrono::steady_clock::time_point()>;

// One registered job.
struct RunningJob {
  std::string job_id;
  std::string container_id;
  bool use_gpu = false;
  int gpu_index = 0;  // 0 for jobs without a GPU
  // When the job was registered (not when its container started).
  std::chrono::steady_clock::time_point started_at;
  // Never pause for host-owner idleness; may turn true later (SkipIdlePause).
  bool skip_idle_pause = false;
  // Host ports through which the job's services are reached (set with its connection info).
  std::vector<int> published_host_ports;
  // The job's JobSpec as bound for the web terminal.
  std::optional<JobSpec> ttyd_spec;
  std::shared_ptr<TerminalRelayHandle> ttyd_relay;
  // Cancels the job's context; only stopping the job calls it.
  std::function<void()> cancel;
};

// Registers a relay port and returns its release function (netpolicy's registerPort).
using RelayPortRegistrar = std::function<core::Result<netpolicy::RelayPortRelease>(std::int64_t)>;

// The registry and its clean-up tables behind one reader-writer lock.
//
// Lock rules: lookups take the shared lock, changes the exclusive lock; nothing here waits for
// I/O. Sync and transfer clean-ups run while the exclusive lock is held (they must not call
// back into the registry); relay-port releases and the terminal relay's close() run after it
// is released. Every method may be called from any thread.
class JobRegistry {
 public:
  // `registrar` defaults to the process-wide relay port registry, `clock` to steady_clock.
  explicit JobRegistry(RelayPortRegistrar registrar = {}, RegistryClock clock = {},
                       core::log::Logger logger = core::log::defaultLogger());
  JobRegistry(const JobRegistry&) = delete;
  JobRegistry& operator=(const JobRegistry&) = delete;

  // Registers the job with started_at = now and no published ports; an existing record of the
  // same ID is replaced.
  void trackJob(const std::string& job_id, const std::string& container_id, bool use_gpu,
                int gpu_index, std::function<void()> cancel, bool skip_idle_pause);

  // Drops the job's record and takes its sync server, terminal relay and relay-port lists in
  // the same step, then (after the lock is released) stops the sync server, closes the relay
  // and releases the ports, in that order. Transfer clean-ups are left alone. Harmless for
  // unknown IDs.
  void untrackJob(const std::string& job_id);

  // Runs the transfer clean-up stored for the job (if any) and stores fn in its place. An empty
  // fn does nothing.
  void registerTransferCleanup(const std::string& job_id, std::function<void()> fn);

  // The same for the workspace sync server's stop function. The job must be registered: for an
  // unknown job fn runs at once (after the lock is released) and is not stored, so a server
  // started while its job was being stopped cannot outlive it.
  void registerSyncCleanup(const std::string& job_id, std::function<void()> fn);

  // Runs and forgets the job's sync clean-up, if any.
  void stopSyncServer(const std::string& job_id);

  // Registers each distinct port (in order) with the relay port registry and keeps the release
  // functions as the job's list; a failed registration is logged ("register container relay
  // port failed") and skipped. The new ports are registered before the previous list is
  // released, so a port in both lists stays allowed throughout. For a job that is not
  // registered the new registrations are released again at once (and so is any old list).
  void registerJobRelayPorts(const std::string& job_id, const std::vector<int>& ports);

  // Takes the job's relay-port list and runs each release function, after the lock is released.
  void stopJobRelayPorts(const std::string& job_id);

  // Takes the job's terminal relay out of its record and closes it after the lock is released.
  void stopTtydRelay(const std::string& job_id);

  // --- queries
  int count() const;
  std::vector<std::string> jobIds() const;
  bool contains(const std::string& job_id) const;
  std::optional<std::string> containerId(const std::string& job_id) const;
  std::optional<RunningJob> find(const std::string& job_id) const;
  std::vector<RunningJob> snapshot() const;
  // Rows for GPU allocation: every registered job that uses a GPU.
  std::vector<GpuTrack> gpuTracks() const;
  // Distinct published host ports of all registered jobs, in first-seen order.
  std::vector<int> publishedHostPorts() const;
  // The job's cancel function (empty when unknown or none).
  std::function<void()> cancelFunction(const std::string& job_id) const;
  std::chrono::steady_clock::time_point now() const { return clock_(); }
  // How this registry registers relay ports (services of a job that register their own port,
  // such as the terminal relay, use the same one).
  const RelayPortRegistrar& relayPortRegistrar() const { return registrar_; }

  // --- record updates; false when the job is not registered
  bool markSkipIdlePause(const std::string& job_id);
  bool setPublishedHostPorts(const std::string& job_id, std::vector<int> ports);
  bool setTtydSpec(const std::string& job_id, JobSpec spec);
  // The connection-info update of a job in one step: published ports become the terminal
  // relay's port alone when the job has a relay with a port, else `ports`; a terminal job's
  // spec is bound when `ttyd_spec` is given.
  bool recordConnection(const std::string& job_id, const std::vector<int>& ports,
                        std::optional<JobSpec> ttyd_spec);
  // The job's terminal relay port (0 when the job or its relay is unknown).
  int ttydRelayPort(const std::string& job_id) const;
  // Stores the job's terminal relay; a relay it replaces is closed after the lock is released.
  // When the job is not registered nothing is stored and the caller keeps ownership.
  bool setTtydRelay(const std::string& job_id, std::shared_ptr<TerminalRelayHandle> relay);

 private:
  RelayPortRegistrar registrar_;
  RegistryClock clock_;
  core::log::Logger logger_;

  mutable std::shared_mutex mu_;
  std::map<std::string, RunningJob> running_;
  std::map<std::string, std::function<void()>> transfer_cleanups_;
  std::map<std::string, std::function<void()>> sync_cleanups_;
  std::map<std::string, std::vector<netpolicy::RelayPortRelease>> relay_cleanups_;
};

}  // namespace agent::docker
