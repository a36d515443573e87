/*
 * Builds the checkpoint subsystem at start-up and gathers the settings of its job actions. Storage
 * comes first, since the Checkpointer takes it over; the capability probe follows, using the
 * finished Checkpointer's tool settings. The resulting Checkpointer is then meant for actionDeps,
 * which pairs it with the executor and the job table.
 */
#include "checkpoint/setup.hpp"

#include "checkpoint/capability.hpp"
#include "core/http_proxy.hpp"
#include "docker/executor.hpp"

namespace agent::checkpoint {

namespace {
// Bound of the capability probe at start (engine ping and `criu check`).
constexpr auto kProbeTimeout = std::chrono::seconds(20);
}  // namespace

boost::asio::awaitable<core::Result<std::shared_ptr<Checkpointer>>> createCheckpointer(
    const config::Config& cfg, std::string data_dir, std::shared_ptr<docker::Executor> executor,
    boost::asio::thread_pool* blocking, core::TaskGroup* tasks) {
  // Proxy settings are read once, here, for every transfer of the subsystem.
  StreamOptions transport;
  transport.proxy = core::http_proxy::proxyEnvFromProcess();
  StorageOptions store_options;
  // Storage and direct downloads each get a copy of transport, so the proxy has to be set before
  // this line.
  store_options.transport = transport;
  auto store = co_await Storage::create(cfg.checkpoint_storage, store_options);
  if (!store) co_return core::fail(store.error().wrap("checkpoint storage"));

  CheckpointSettings settings;
  settings.data_dir = std::move(data_dir);
  settings.public_host = executor->publicHost();
  settings.blocking = blocking;
  settings.tasks = tasks;
  settings.download.transport = transport;
  auto checkpointer =
      std::make_shared<Checkpointer>(std::move(settings), executor->client(), std::move(*store));

  const core::Context probe_ctx = core::Context::background().withTimeout(kProbeTimeout);
  // A negative answer does not fail creation: the Checkpointer is returned either way. The tools
  // are read back from it because settings was moved away above.
  const bool capable = co_await probeCheckpointCapable(probe_ctx, executor->client(),
                                                       checkpointer->settings().tools, *blocking);
  (void)capable;
  probe_ctx.cancel();
  co_return checkpointer;
}

ActionDeps actionDeps(std::shared_ptr<const Checkpointer> checkpointer,
                      std::shared_ptr<docker::Executor> executor, jobs::JobTable* table,
                      const config::Config& cfg) {
  ActionDeps deps;
  deps.checkpointer = std::move(checkpointer);
  deps.executor = std::move(executor);
  // A plain pointer: the table must outlive the actions, which claim their keys in it on each run.
  deps.table = table;
  deps.direct_configured = cfg.checkpoint_direct;
  deps.direct_env = directCheckpointFromEnvironment();
  return deps;
}

}  // namespace agent::checkpoint
