/*
 * Builds the executor and carries out its job bookkeeping, GPU index allocation and container
 * removal. Creation obtains an engine client, constructs the object and hands it out only once the
 * managed tenant network has been ensured, so a caller never holds an executor without that
 * network. Most job methods forward to the shared registry, which knows jobs by ID and is not kept
 * in step with the engine by itself. Allocating a GPU index is where the two meet: registered jobs
 * are compared with their containers, and stale ones are dropped.
 */
#include "docker/executor.hpp"

#include <utility>

#include "core/text.hpp"
#include "docker/gpu_alloc.hpp"

namespace agent::docker {

using core::Errc;
using core::Result;
template <typename T>
using Task = boost::asio::awaitable<T>;

// Replaces unset options by defaults. A network mode of blanks only counts as unset, but other
// values are kept untrimmed; a run time of zero or below becomes 24 hours. Members are initialised
// in the order the class declares them, so logger_ must stay declared before registry_, which
// receives it here.
Executor::Executor(Token, ExecutorOptions options, std::shared_ptr<engine::Client> client)
    : client_(std::move(client)),
      logger_(core::log::defaultLogger().with(core::log::keys::kComponent, "docker")),
      network_mode_(core::trimSpace(options.network_mode).empty()
                        ? std::string(kTenantNetworkName)
                        : std::move(options.network_mode)),
      max_runtime_(options.default_max_runtime > std::chrono::nanoseconds::zero()
                       ? options.default_max_runtime
                       : std::chrono::nanoseconds(kDefaultMaxRuntime)),
      public_host_(options.public_host.empty() ? std::string(kDefaultPublicHost)
                                               : std::move(options.public_host)),
      storage_(std::move(options.storage)),
      blocking_(options.blocking),
      container_settings_(std::move(options.container_settings)),
      gpu_probe_(std::move(options.gpu_probe)),
      process_fs_(std::move(options.process_fs)),
      managed_network_(std::move(options.managed_network)),
      managed_network_labels_(std::move(options.managed_network_labels)),
      registry_(std::move(options.relay_ports), std::move(options.clock), logger_) {}

Executor::~Executor() = default;

Task<Result<std::shared_ptr<Executor>>> Executor::create(ExecutorOptions options) {
  auto client = engine::Client::fromEnvironment();
  if (!client) co_return core::fail(client.error().wrap("docker client"));
  std::shared_ptr<engine::Client> engine_client = std::move(*client);
  auto created = co_await create(std::move(options), std::move(engine_client));
  co_return created;
}

Task<Result<std::shared_ptr<Executor>>> Executor::create(ExecutorOptions options,
                                                         std::shared_ptr<engine::Client> client) {
  // Both checks come before construction because later code dereferences the client and the pool
  // without testing them again.
  if (!client) co_return core::fail(Errc::kInvalidArgument, "docker client: no engine client");
  if (options.blocking == nullptr) {
    co_return core::fail(Errc::kInvalidArgument, "create executor: no blocking work pool");
  }
  // The client is copied, not moved, because the network calls below still use it.
  auto executor = std::make_shared<Executor>(Token{}, std::move(options), client);

  // The managed network must exist and be internal before any work is accepted. It is ensured
  // on a context of its own: start-up's cancellation must not leave it half made.
  const core::Context background;
  Result<std::string> network;
  // Only the default name without extra labels takes the standard path. A custom name, or the
  // default name with labels, goes through the general function that receives both.
  if (executor->managed_network_ == kTenantNetworkName &&
      executor->managed_network_labels_.empty()) {
    network = co_await ensureTenantNetwork(background, client);
  } else {
    network = co_await ensureManagedNetwork(background, client, executor->managed_network_,
                                            executor->managed_network_labels_);
  }
  // The executor is discarded on this path, but the caller may still share the client, so its
  // pooled connections are closed explicitly.
  if (!network) {
    client->closeIdleConnections();
    co_return core::fail(network.error().wrap("secure tenant network unavailable"));
  }
  // The configured mode is replaced by the ensured network's value, so networkMode() reports the
  // managed network on a finished executor.
  executor->network_mode_ = *network;
  co_return executor;
}

Task<Result<AsyncMutex::Guard>> Executor::lockGpuAllocation(core::Context ctx) {
  auto guard = co_await gpu_allocation_mu_.lock(std::move(ctx));
  co_return guard;
}

// Works on a copy of the registry's GPU records, because the engine is asked about their
// containers while other coroutines may run. The caller's GPU allocation lock keeps a second
// allocation from choosing from the same picture.
Task<Result<int>> Executor::allocateGpuIndex(core::Context ctx, int explicit_index, int gpu_count) {
  std::vector<GpuTrack> tracks = registry_.gpuTracks();
  EngineGpuHolderProbe probe(client_);
  GpuAllocation allocation =
      co_await docker::allocateGpuIndex(ctx, explicit_index, gpu_count, std::move(tracks), probe);
  // Stale jobs are unregistered before the result is returned, even when no index could be
  // allocated.
  for (const auto& job_id : allocation.stale_job_ids) untrackJob(job_id);
  co_return std::move(allocation.index);
}

void Executor::trackJob(const std::string& job_id, const std::string& container_id, bool use_gpu,
                        int gpu_index, std::function<void()> cancel, bool skip_idle_pause) {
  registry_.trackJob(job_id, container_id, use_gpu, gpu_index, std::move(cancel), skip_idle_pause);
}

void Executor::untrackJob(const std::string& job_id) { registry_.untrackJob(job_id); }

void Executor::registerTransferCleanup(const std::string& job_id, std::function<void()> fn) {
  registry_.registerTransferCleanup(job_id, std::move(fn));
}

void Executor::registerSyncCleanup(const std::string& job_id, std::function<void()> fn) {
  registry_.registerSyncCleanup(job_id, std::move(fn));
}

void Executor::stopSyncServer(const std::string& job_id) { registry_.stopSyncServer(job_id); }

void Executor::registerJobRelayPorts(const std::string& job_id, const std::vector<int>& ports) {
  registry_.registerJobRelayPorts(job_id, ports);
}

void Executor::stopJobRelayPorts(const std::string& job_id) { registry_.stopJobRelayPorts(job_id); }

int Executor::activeCount() const { return registry_.count(); }

// Counts registrations, not running containers: pausing a job leaves the registry untouched, so a
// paused job is still included.
int Executor::runningCount() { return registry_.count(); }

std::vector<std::string> Executor::runningJobIds() { return registry_.jobIds(); }

bool Executor::isRunning(const std::string& job_id) const { return registry_.contains(job_id); }

Result<std::string> Executor::runningContainerId(const std::string& job_id) const {
  auto id = registry_.containerId(job_id);
  if (!id) return core::failf(Errc::kNotFound, "job not running: {}", job_id);
  return *id;
}

std::vector<std::string> Executor::publishedHostPorts() {
  std::vector<std::string> out;
  for (int port : registry_.publishedHostPorts()) out.push_back(std::to_string(port));
  return out;
}

void Executor::shutdownPreserve() { client_->closeIdleConnections(); }

Task<Result<Executor::RemoveOutcome>> Executor::removeJobContainerByName(core::Context ctx,
                                                                         std::string job_id) {
  // Trimming serves only this test; an ID with surrounding blanks is otherwise used exactly as
  // given.
  if (core::trimSpace(job_id).empty()) {
    co_return core::fail(Errc::kInvalidArgument, "job id is required");
  }
  const std::string name = containerName(job_id);
  auto inspected = co_await client_->containerInspect(ctx, name);
  if (!inspected) {
    if (inspected.error().code() == Errc::kNotFound) co_return RemoveOutcome::kAbsent;
    co_return core::fail(inspected.error().wrap(fmt::format("inspect container {}", name)));
  }
  // Stays empty when the container has no configuration or no job label. As a blank job ID was
  // rejected above, an empty owner can never match, and an unlabelled container is reported as a
  // conflict and not removed.
  std::string owner;
  if (inspected->config) {
    auto it = inspected->config->labels.find(std::string(kLabelJobId));
    if (it != inspected->config->labels.end()) owner = it->second;
  }
  if (owner != job_id) {
    co_return core::failf(Errc::kConflict, "container {} belongs to another job", name);
  }
  // Remove by ID: the name may have been given to another container since the inspection.
  auto removed = co_await client_->containerRemove(ctx, inspected->id, true, true);
  if (!removed) {
    // The container vanished between inspection and removal; the caller's goal is met, so this is
    // no error.
    if (removed.error().code() == Errc::kNotFound) co_return RemoveOutcome::kAbsent;
    co_return core::fail(removed.error());
  }
  co_return RemoveOutcome::kRemoved;
}

}  // namespace agent::docker
