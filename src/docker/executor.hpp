#pragma once

// The container executor: the one object through which the agent drives the host's Docker
// engine for tenants. It owns the engine client, the default limits and the job registry, and
// answers the agent's loops (heartbeat, job poller, shutdown) which jobs run, pauses and
// resumes them and reads their resource use.
//
// Locks, always taken in this order:
//   1. the GPU allocation lock (an AsyncMutex, may be held across co_await): serialises GPU
//      allocation, container creation and registration of a new job;
//   2. the registry's reader-writer lock (inside JobRegistry, never held across co_await).
// The engine is never called while the registry lock is held: values are copied out first.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "docker/container_create.hpp"
#include "docker/engine/engine.hpp"
#include "docker/executor_lock.hpp"
#include "docker/executor_pids.hpp"
#include "docker/executor_registry.hpp"
#include "docker/networks.hpp"
#include "telemetry/gpu_probe.hpp"
#include "telemetry/snapshot.hpp"
#include "telemetry/tenant_control.hpp"

namespace boost::asio {
class thread_pool;
}

namespace agent::docker {

struct ExecutorOptions {
  // The configured network mode (docker_network). The managed tenant network's name replaces
  // it once that network is ensured.
  std::string network_mode;
  // Default maximum run time of a job; <= 0 means 24 hours.
  std::chrono::nanoseconds default_max_runtime{0};
  // Host address handed to workspace sync servers and checkpoint exports; empty: "127.0.0.1".
  std::string public_host;
  // Checkpoint object storage settings, kept for the checkpoint storage client.
  config::CheckpointStorage storage;
  // Pool for blocking work (nvidia-smi probes, /proc walks). Required.
  boost::asio::thread_pool* blocking = nullptr;
  // Limits and fixed settings of the containers the executor creates.
  ContainerSettings container_settings;
  // nvidia-smi used for the tenants' GPU figures.
  telemetry::GPUProbeOptions gpu_probe;
  // Where /proc and the control groups are read (the containers' process lists).
  ProcessFsPaths process_fs;
  // Time source of the registry; steady_clock when empty.
  RegistryClock clock;
  // Relay port registration; the process-wide relay port registry when empty.
  RelayPortRegistrar relay_ports;
  // The managed tenant network and the labels a newly created one gets. Production uses the
  // defaults; tests choose a name and label of their own.
  std::string managed_network{kTenantNetworkName};
  Labels managed_network_labels;
};

class Executor final : public telemetry::TenantControl {
 public:
  // Jobs are never paused for host-owner idleness during their first 20 minutes.
  static constexpr std::chrono::minutes kIdlePauseGrace{20};
  // Bound of the container inspection that reads the always-on switches.
  static constexpr std::chrono::seconds kIdlePauseInspectTimeout{3};
  static constexpr std::chrono::hours kDefaultMaxRuntime{24};
  static constexpr std::string_view kDefaultPublicHost = "127.0.0.1";

  // Creates the executor: the engine client from the standard Docker client environment
  // (version negotiated on first use) -> "docker client: %w"; then the managed tenant network
  // is ensured on a fresh background context -> "secure tenant network unavailable: %w" (the
  // client's idle connections are closed first). The checkpoint storage settings are kept;
  // no storage client is built yet, so storageEnabled() is false.
  [[nodiscard]] static boost::asio::awaitable<core::Result<std::shared_ptr<Executor>>> create(
      ExecutorOptions options);
  // The same with a given engine client.
  [[nodiscard]] static boost::asio::awaitable<core::Result<std::shared_ptr<Executor>>> create(
      ExecutorOptions options, std::shared_ptr<engine::Client> client);

  ~Executor() override;
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // --- fields
  const std::shared_ptr<engine::Client>& client() const { return client_; }
  const core::log::Logger& logger() const { return logger_; }
  // The managed tenant network ("orvane-tenant").
  const std::string& networkMode() const { return network_mode_; }
  std::chrono::nanoseconds maxRuntime() const { return max_runtime_; }
  const std::string& publicHost() const { return public_host_; }
  const config::CheckpointStorage& storageConfig() const { return storage_; }
  const ContainerSettings& containerSettings() const { return container_settings_; }
  boost::asio::thread_pool& blockingPool() const { return *blocking_; }
  JobRegistry& registry() { return registry_; }
  const JobRegistry& registry() const { return registry_; }

  // --- GPU allocation lock (taken before anything touches the registry lock)
  [[nodiscard]] boost::asio::awaitable<core::Result<AsyncMutex::Guard>> lockGpuAllocation(
      core::Context ctx);
  // The GPU index for a new GPU job (explicit_index < 0: any free one). Call with the GPU
  // allocation lock held. Registered GPU jobs whose containers are gone, exited or dead are
  // unregistered (untrackJob) and free their index; one that is created but not yet started,
  // or whose state cannot be read, keeps it.
  [[nodiscard]] boost::asio::awaitable<core::Result<int>> allocateGpuIndex(core::Context ctx,
                                                                           int explicit_index,
                                                                           int gpu_count);

  // --- registry maintenance (see JobRegistry)
  void trackJob(const std::string& job_id, const std::string& container_id, bool use_gpu,
                int gpu_index, std::function<void()> cancel, bool skip_idle_pause);
  void untrackJob(const std::string& job_id);
  void registerTransferCleanup(const std::string& job_id, std::function<void()> fn);
  void registerSyncCleanup(const std::string& job_id, std::function<void()> fn);
  void stopSyncServer(const std::string& job_id);
  void registerJobRelayPorts(const std::string& job_id, const std::vector<int>& ports);
  void stopJobRelayPorts(const std::string& job_id);

  // --- queries
  // Number of registered jobs; runningCount() is the same number, computed the same way.
  int activeCount() const;
  int runningCount() override;
  // The registered job IDs, in no particular order.
  std::vector<std::string> runningJobIds() override;
  bool isRunning(const std::string& job_id) const;
  // Error kNotFound "job not running: %s" for an unregistered job.
  [[nodiscard]] core::Result<std::string> runningContainerId(const std::string& job_id) const;
  // No checkpoint storage client exists yet: always false.
  bool storageEnabled() const { return false; }

  // Whether the job must not be paused for host-owner idleness: false when unregistered; true
  // when its record says so or it was registered less than 20 minutes ago; otherwise its
  // container's environment decides (ORVANE_NO_IDLE_PAUSE / ORVANE_ALWAYS_ON, inspected with a
  // 3 s time-out; any failure answers false), and a positive answer is kept in the record.
  [[nodiscard]] boost::asio::awaitable<bool> skipIdlePauseAsync(core::Context ctx,
                                                                std::string job_id);
  // The same, for the heartbeat loop.
  [[nodiscard]] boost::asio::awaitable<bool> skipIdlePause(core::Context ctx,
                                                           std::string job_id) override;

  // --- control
  // Pauses / unpauses the job's container. "job not running: %s" (kNotFound) when the job is
  // not registered; engine errors are returned unchanged (an unpause of a running container
  // fails with the engine's "Container … is not paused").
  [[nodiscard]] boost::asio::awaitable<core::Result<void>> pauseJob(core::Context ctx,
                                                                    std::string job_id) override;
  [[nodiscard]] boost::asio::awaitable<core::Result<void>> unpauseJob(core::Context ctx,
                                                                      std::string job_id) override;
  // The container's paused flag; false when unregistered or when the inspection fails.
  [[nodiscard]] boost::asio::awaitable<bool> isJobPaused(core::Context ctx, std::string job_id);

  // The host PIDs of every process of the job's container (its control group; see
  // containerProcessIds). Errors: "job not running: %s" (kNotFound), "inspect container: %w",
  // "container has no running PID".
  [[nodiscard]] boost::asio::awaitable<core::Result<std::vector<int>>> containerPids(
      core::Context ctx, std::string job_id);

  // The tenants' use: RAM as the sum over registered jobs of their containers' one-shot
  // memory_stats.usage >> 20 (a container whose statistics fail is left out); GPU utilisation
  // and memory of every process of those containers (0 without processes).
  [[nodiscard]] boost::asio::awaitable<telemetry::TenantStats> tenantStats(
      core::Context ctx) override;

  // Closes the engine client's idle connections. Containers and registrations stay as they
  // are: the containers outlive the agent process.
  void shutdownPreserve();

  // Removes the container named after the job (forced, with its anonymous volumes) only when
  // its orvane.job_id label equals the job ID: distinct job IDs can map to one container name.
  // kRemoved, or kAbsent when no such container exists (also when it vanished meanwhile).
  // Errors: blank job ID (kInvalidArgument "job id is required"); another job's container
  // (kConflict "container %s belongs to another job"), which is left in place; inspection
  // errors "inspect container %s: %w"; removal errors of the engine unchanged.
  enum class RemoveOutcome { kRemoved, kAbsent };
  [[nodiscard]] boost::asio::awaitable<core::Result<RemoveOutcome>> removeJobContainerByName(
      core::Context ctx, std::string job_id);

  // --- the rest of the tenant-control view
  int activeJobCount() override { return activeCount(); }
  [[nodiscard]] boost::asio::awaitable<bool> isContainerPaused(core::Context ctx,
                                                               std::string job_id) override;
  // Distinct host ports recorded for registered jobs, as decimal text.
  std::vector<std::string> publishedHostPorts() override;

 private:
  struct Token {};

 public:
  Executor(Token, ExecutorOptions options, std::shared_ptr<engine::Client> client);

 private:
  enum class IdlePauseVerdict { kExempt, kNotExempt, kAskContainer };
  // The answer the registry alone gives; kAskContainer sets container_id.
  IdlePauseVerdict idlePauseFromRegistry(const std::string& job_id,
                                         std::string& container_id) const;
  [[nodiscard]] boost::asio::awaitable<bool> containerWantsNoIdlePause(core::Context ctx,
                                                                       std::string container_id);

  std::shared_ptr<engine::Client> client_;
  core::log::Logger logger_;
  std::string network_mode_;
  std::chrono::nanoseconds max_runtime_;
  std::string public_host_;
  config::CheckpointStorage storage_;
  boost::asio::thread_pool* blocking_;
  ContainerSettings container_settings_;
  telemetry::GPUProbeOptions gpu_probe_;
  ProcessFsPaths process_fs_;
  std::string managed_network_;
  Labels managed_network_labels_;
  AsyncMutex gpu_allocation_mu_;
  JobRegistry registry_;
};

}  // namespace agent::docker
