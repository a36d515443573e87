#include "app/agent.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "app/heartbeat.hpp"
#include "app/job_poller.hpp"
#include "client/client.hpp"
#include "client/job_lease.hpp"
#include "config/data_dir.hpp"
#include "config/dev_switches.hpp"
#include "core/async.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/version.hpp"
#include "docker/container_create.hpp"
#include "docker/executor.hpp"
#include "docker/image_policy.hpp"
#include "firewall/host_firewall.hpp"
#include "governance/engine.hpp"
#include "governance/settings.hpp"
#include "health/health.hpp"
#include "platform/host.hpp"
#include "relay/dialer.hpp"
#include "relay/long_poll.hpp"
#include "relay/relay_api.hpp"
#include "telemetry/gpu_probe.hpp"
#include "telemetry/inventory.hpp"
#include "telemetry/snapshot.hpp"
#include "update/binary_swap.hpp"
#include "update/updater.hpp"

namespace asio = boost::asio;

namespace agent::app {

namespace log = core::log;
using namespace std::chrono_literals;

namespace {

core::Result<void> makeDir(const std::filesystem::path& dir, unsigned mode) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec)
    return core::fail(core::Errc::kIo, fmt::format("mkdir {}: {}", dir.string(), ec.message()));
  // create_directories applies the umask; the final directory gets exactly `mode`.
  if (::chmod(dir.c_str(), mode) != 0) {
    return core::fail(core::Errc::kIo,
                      fmt::format("chmod {}: {}", dir.string(), std::strerror(errno)));
  }
  return core::ok();
}

}  // namespace

core::Result<Prepared> prepareAgent(const std::string& config_path) {
  auto cfg = config::load(config_path);
  if (!cfg) return core::fail(cfg.error().wrap("load config"));
  auto dir = config::resolveDataDir(cfg->data_dir);
  if (!dir) return core::fail(dir.error().wrap("data dir"));
  log::info("using data directory", {{log::keys::kPath, *dir}});

  auto model_cache = std::filesystem::path(*dir) / "model-cache";
  if (auto r = makeDir(model_cache, 0755); !r) {
    return core::failf(r.error().code(), "create model cache {}: {}", model_cache.string(),
                       r.error().message());
  }

  const char* ws_env = std::getenv("ORVANE_WORKSPACE_ROOT");
  if (core::trimSpace(ws_env ? ws_env : "").empty()) {
    auto ws = std::filesystem::path(*dir) / "workspaces";
    if (auto r = makeDir(ws, 0700); !r) {
      return core::failf(r.error().code(), "create workspace root {}: {}", ws.string(),
                         r.error().message());
    }
    // Set while the process is still single-threaded.
    if (::setenv("ORVANE_WORKSPACE_ROOT", ws.c_str(), 1) != 0) {
      return core::failf(core::Errc::kIo, "set ORVANE_WORKSPACE_ROOT: {}", std::strerror(errno));
    }
  }

  // Executables left beside this one by an earlier self-update.
  update::cleanupOldBinary(log::defaultLogger());

  config::warnInsecureSwitches();
  return Prepared{std::move(*cfg), std::move(*dir)};
}

namespace {

// Pauses every running job for shutdown and reports each paused one.
asio::awaitable<void> pauseJobsForShutdown(telemetry::TenantControl* tenants,
                                           governance::Engine* engine, client::Client* client) {
  core::Context pause_ctx = core::Context::background().withTimeout(5s);
  std::vector<std::string> paused;
  for (const auto& job_id : tenants->runningJobIds()) {
    if (!engine->isPaused(job_id)) {
      auto r = co_await tenants->pauseJob(pause_ctx, job_id);
      if (!r) {
        log::warn("pause job before agent shutdown",
                  {{log::keys::kJobId, job_id}, {log::keys::kError, r.error()}});
        continue;
      }
      engine->markPaused(job_id);
    }
    paused.push_back(job_id);
  }
  core::Context report_ctx = core::Context::background().withTimeout(5s);
  for (const auto& job_id : paused) {
    boost::json::object info;
    info["reason"] = "agent_shutdown";
    auto r = co_await client->reportJobStatus(report_ctx, job_id, client::status::kPaused, "",
                                              std::move(info));
    if (!r) {
      log::warn("report shutdown pause",
                {{log::keys::kJobId, job_id}, {log::keys::kError, r.error()}});
    }
  }
}

asio::awaitable<void> sendOfflineHeartbeat(const config::Config* cfg, const platform::Info* info,
                                           client::Client* client, asio::thread_pool* blocking) {
  core::Context ctx = core::Context::background().withTimeout(5s);
  auto detect_job = [ctx] { return telemetry::detectGPUs(ctx); };
  telemetry::GPUInfo gpus = co_await core::offload(*blocking, std::move(detect_job));
  auto r = co_await client->heartbeat(ctx, offlinePayload(*cfg, *info, gpus));
  if (!r) {
    log::warn("offline heartbeat failed", {{log::keys::kError, r.error()}});
  } else {
    log::info("offline heartbeat sent");
  }
}

}  // namespace

namespace {

// The long-lived objects of one agent run. Tasks still running at shutdown are not waited
// for, so the runtime is never destroyed: the process ends right after the shutdown sequence.
struct Runtime {
  Runtime(const config::Config& c, platform::Info i)
      : cfg(c), info(std::move(i)), client(cfg.server_url, cfg.host_key) {}

  const config::Config& cfg;
  const platform::Info info;
  client::Client client;
  std::shared_ptr<docker::Executor> executor;
  std::unique_ptr<governance::Engine> engine;
  std::unique_ptr<health::Endpoint> health;
  telemetry::InferenceProbe inference;
  HeartbeatDeps heartbeat;
  HeartbeatState heartbeat_state;
  std::unique_ptr<relay::APIAdapter> relay_api;
  std::unique_ptr<relay::Client> relay_client;
  std::unique_ptr<relay::PlatformDialer> dialer;
  InFlightKeys handled;
  PollerState poller_state;
  std::unique_ptr<firewall::EgressFirewall> firewall;
  firewall::FirewallTaskDeps firewall_deps;
  std::unique_ptr<update::ClientReleaseApi> release_api;
  update::UpdaterOptions updater;
};

std::unique_ptr<governance::Engine> makeEngine(const config::Config& cfg, int cpu_count) {
  governance::EngineDeps deps;
  deps.sample_activity = [] { return platform::collectUserActivity(); };
  deps.list_processes = [] { return platform::listProcessNames(); };
  deps.compute_shareable = [cpu_count](client::Snapshot snap, const client::Policy& pol,
                                       bool in_work_hours) {
    return telemetry::computeShareable(std::move(snap), pol, in_work_hours, cpu_count);
  };
  deps.default_policy = telemetry::defaultPolicy();
  return std::make_unique<governance::Engine>(governance::settingsFromConfig(cfg), std::move(deps));
}

}  // namespace

asio::awaitable<core::Result<void>> runAgent(core::Context signal_ctx, const Prepared* prepared,
                                             asio::thread_pool* blocking) {
  const config::Config& cfg = prepared->cfg;
  auto executor = co_await asio::this_coro::executor;

  // The agent context; every long-running task hangs off it.
  core::Context agent_ctx = signal_ctx.withCancel();

  // Host facts sampled once; the platform client; the governance engine.
  auto* rt = new Runtime(cfg, platform::collect());

  // The container executor: the Docker engine and the managed tenant network.
  auto container_settings = docker::containerSettingsFromEnvironment();
  if (!container_settings) {
    agent_ctx.cancel();
    co_return core::fail(container_settings.error().wrap("docker"));
  }
  docker::ExecutorOptions exec_options;
  exec_options.network_mode = cfg.docker_network;
  exec_options.default_max_runtime = cfg.max_job_runtime;
  exec_options.public_host = cfg.public_host;
  exec_options.storage = cfg.checkpoint_storage;
  exec_options.blocking = blocking;
  exec_options.container_settings = std::move(*container_settings);
  auto created = co_await docker::Executor::create(std::move(exec_options));
  if (!created) {
    agent_ctx.cancel();
    co_return core::fail(created.error().wrap("docker"));
  }
  rt->executor = std::move(*created);

  rt->engine = makeEngine(cfg, rt->info.cpu_cores);

  // Local health endpoint; an authorised shutdown request ends the agent context.
  const char* health_env = std::getenv("ORVANE_HEALTH_ADDR");
  rt->health = std::make_unique<health::Endpoint>(asio::make_strand(executor), cfg.host_key,
                                                  core::effectiveVersion(),
                                                  [agent_ctx] { agent_ctx.cancel(); });
  (void)rt->health->listen(health_env ? health_env : "");

  // Host egress firewall, then its re-apply task; a failure under the hard requirement
  // refuses to start.
  rt->firewall = firewall::makeHostFirewall();
  rt->firewall_deps.firewall = rt->firewall.get();
  rt->firewall_deps.blocking = blocking;
  bool firewall_applied = co_await firewall::maybeApplyHostEgressFirewallAsync(&rt->firewall_deps);
  if (!firewall_applied && firewall::requireEgressFirewall(rt->firewall_deps)) {
    agent_ctx.cancel();
    co_return core::fail(core::Errc::kUnknown, std::string(firewall::kRequiredFailedText));
  }
  asio::co_spawn(asio::make_strand(executor),
                 firewall::runEgressFirewallReapplyLoop(agent_ctx, &rt->firewall_deps),
                 asio::detached);

  HeartbeatDeps& hb = rt->heartbeat;
  hb.cfg = &cfg;
  hb.info = &rt->info;
  hb.client = &rt->client;
  hb.engine = rt->engine.get();
  hb.tenants = rt->executor.get();
  hb.inference = &rt->inference;
  hb.stats = &health::Stats::global();
  hb.blocking = blocking;
  hb.probes = realHostProbes();

  // First heartbeat, synchronously, with a private back-off and no relay client; a failure is
  // only logged.
  HeartbeatState startup_state;
  co_await heartbeatCycle(agent_ctx, hb, &startup_state);

  // Inventory report: once now, then every 6 hours.
  telemetry::InventoryTaskOptions inventory;
  inventory.server_url = cfg.server_url;
  inventory.host_key = cfg.host_key;
  inventory.blocking = blocking;
  asio::co_spawn(asio::make_strand(executor),
                 telemetry::inventoryLoop(agent_ctx, std::move(inventory)), asio::detached);

  // Start-up job poll: remember every listed job's lease.
  auto jobs = co_await rt->client.pollJobs(agent_ctx);
  if (jobs) {
    for (const auto& job : *jobs) client::rememberJobLease(job.id, job.job_lease);
  } else {
    log::warn("startup job poll failed", {{log::keys::kError, jobs.error()}});
  }

  // The relay long-poll client and the platform dialer; the heartbeat reports the long-poll
  // client's in-flight count. The port-healing hooks stay unset until the terminal relay
  // supplies them.
  rt->relay_api = std::make_unique<relay::APIAdapter>(&rt->client);
  client::Client* platform_client = &rt->client;
  auto relay_blocked = [platform_client] { return platform_client->relayBlocked(); };
  rt->relay_client =
      std::make_unique<relay::Client>(rt->relay_api.get(), log::Logger(), relay_blocked);
  rt->dialer = std::make_unique<relay::PlatformDialer>(rt->relay_api.get(), log::Logger(),
                                                       cfg.platform_local_base_url, executor);
  relay::Client* relay_client = rt->relay_client.get();
  hb.inflight_requests = [relay_client] { return std::int64_t{relay_client->inflightCount()}; };

  // Long-running tasks.
  asio::co_spawn(asio::make_strand(executor), heartbeatLoop(agent_ctx, hb, &rt->heartbeat_state),
                 asio::detached);
  PollerDeps poller;
  poller.cfg = &cfg;
  poller.info = &rt->info;
  poller.client = &rt->client;
  poller.engine = rt->engine.get();
  poller.executor = rt->executor;
  poller.blocking = blocking;
  poller.probes = realHostProbes();
  poller.run_options.hub_mirrors = docker::hubMirrorsFromEnvironment();
  poller.handled = &rt->handled;
  asio::co_spawn(asio::make_strand(executor),
                 jobPollerLoop(agent_ctx, std::move(poller), &rt->poller_state), asio::detached);
  asio::co_spawn(asio::make_strand(executor), rt->relay_client->runLoop(agent_ctx), asio::detached);
  asio::co_spawn(asio::make_strand(executor), rt->dialer->run(agent_ctx), asio::detached);
  rt->release_api = std::make_unique<update::ClientReleaseApi>(&rt->client);
  docker::Executor* jobs_registry = rt->executor.get();
  rt->updater = update::updaterOptions(cfg, rt->info.os,
                                       [jobs_registry] { return jobs_registry->activeCount(); });
  asio::co_spawn(asio::make_strand(executor),
                 update::runLoop(agent_ctx, rt->release_api.get(), &cfg, &rt->updater),
                 asio::detached);

  log::info("Velunor Agent 已启动", {{log::keys::kServer, cfg.server_url},
                                     {log::keys::kVersion, core::effectiveVersion()}});

  // Wait until the agent context ends.
  for (;;) {
    bool slept = co_await agent_ctx.sleep(24h);
    if (!slept) break;
  }

  // Shutdown, in order: pause running jobs, send the offline heartbeat, close the engine's
  // idle connections (containers are left as they are).
  co_await pauseJobsForShutdown(rt->executor.get(), rt->engine.get(), &rt->client);
  co_await sendOfflineHeartbeat(&cfg, &rt->info, &rt->client, blocking);
  rt->executor->shutdownPreserve();
  agent_ctx.cancel();
  rt->health->close();
  co_return core::ok();
}

}  // namespace agent::app
