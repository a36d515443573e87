#include "app/agent.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "app/heartbeat.hpp"
#include "app/shutdown.hpp"
#include "app/status_feed.hpp"
#include "checkpoint/checkpointer.hpp"
#include "checkpoint/setup.hpp"
#include "client/client.hpp"
#include "client/redact.hpp"
#include "config/data_dir.hpp"
#include "config/dev_switches.hpp"
#include "core/async.hpp"
#include "core/log.hpp"
#include "core/task_group.hpp"
#include "core/text.hpp"
#include "core/version.hpp"
#include "docker/container_create.hpp"
#include "docker/executor.hpp"
#include "docker/image_policy.hpp"
#include "docker/job_actions.hpp"
#include "docker/reconcile.hpp"
#include "firewall/host_firewall.hpp"
#include "governance/engine.hpp"
#include "governance/settings.hpp"
#include "health/health.hpp"
#include "jobs/job_action.hpp"
#include "jobs/job_reporter.hpp"
#include "jobs/job_table.hpp"
#include "jobs/nonce_cache.hpp"
#include "jobs/poller.hpp"
#include "jobs/signature.hpp"
#include "modelp2p/batch.hpp"
#include "modelp2p/cache.hpp"
#include "modelp2p/manifest.hpp"
#include "modelp2p/piece_server.hpp"
#include "modelp2p/pull.hpp"
#include "platform/host.hpp"
#include "relay/dialer.hpp"
#include "relay/long_poll.hpp"
#include "relay/relay_api.hpp"
#include "telemetry/gpu_probe.hpp"
#include "telemetry/inventory.hpp"
#include "telemetry/snapshot.hpp"
#include "terminal/terminal.hpp"
#include "update/binary_swap.hpp"
#include "update/updater.hpp"
#include "workspace/sync_support.hpp"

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
  std::unique_ptr<modelp2p::PieceServer> piece_server;  // null when it could not listen
  telemetry::InferenceProbe inference;
  HeartbeatDeps heartbeat;
  HeartbeatState heartbeat_state;
  std::unique_ptr<relay::APIAdapter> relay_api;
  std::unique_ptr<relay::Client> relay_client;
  std::unique_ptr<relay::PlatformDialer> dialer;
  std::shared_ptr<terminal::Terminal> terminal;
  std::unique_ptr<firewall::EgressFirewall> firewall;
  firewall::FirewallTaskDeps firewall_deps;
  std::unique_ptr<update::ClientReleaseApi> release_api;
  update::UpdaterOptions updater;
  // The job supervisor: per-job state, the one status door, the registered actions.
  jobs::JobTable table;
  jobs::ClientStatusSink status_sink{&client};
  // The owner's status page: its board, fed by the job reports and the status feed.
  health::StatusBoard status_board;
  EventRecordingSink event_sink{&status_sink, &status_board};
  std::unique_ptr<StatusFeed> status_feed;
  jobs::JobReporter reporter{&event_sink, &table};
  jobs::ActionTable actions;
  jobs::PollerState poller_state;
  // Owners of every task: the long-running loops, and the jobs' own tasks.
  std::unique_ptr<core::TaskGroup> loops;
  std::unique_ptr<core::TaskGroup> job_tasks;
};

std::unique_ptr<governance::Engine> makeEngine(const config::Config& cfg, int cpu_count,
                                               std::shared_ptr<governance::JobMarks> marks) {
  governance::EngineDeps deps;
  deps.marks = std::move(marks);
  deps.sample_activity = [] { return platform::collectUserActivity(); };
  deps.list_processes = [] { return platform::listProcessNames(); };
  deps.compute_shareable = [cpu_count](client::Snapshot snap, const client::Policy& pol,
                                       bool in_work_hours) {
    return telemetry::computeShareable(std::move(snap), pol, in_work_hours, cpu_count);
  };
  deps.default_policy = telemetry::defaultPolicy();
  return std::make_unique<governance::Engine>(governance::settingsFromConfig(cfg), std::move(deps));
}

constexpr auto kLoopShutdownWait = 5s;

// One measurement of the host for the poll cycle, with the governance decision on it.
asio::awaitable<jobs::CycleFacts> evaluateForPoll(core::Context ctx, Runtime* rt,
                                                  asio::thread_pool* blocking) {
  HostEvaluation measured = co_await measureAndEvaluate(
      ctx, realHostProbes(), &rt->info, rt->executor.get(), rt->engine.get(), blocking);
  jobs::CycleFacts facts;
  facts.gpus = std::move(measured.gpus);
  facts.decision = std::move(measured.decision);
  co_return facts;
}

std::function<asio::awaitable<jobs::CycleFacts>(core::Context)> pollEvaluation(
    Runtime* rt, asio::thread_pool* blocking) {
  return [rt, blocking](core::Context ctx) { return evaluateForPoll(ctx, rt, blocking); };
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

  rt->engine = makeEngine(cfg, rt->info.cpu_cores, rt->table.sharedMarks());
  rt->loops = std::make_unique<core::TaskGroup>(executor, "agent");
  rt->job_tasks = std::make_unique<core::TaskGroup>(executor, "jobs");

  // Local health endpoint; an authorised shutdown request ends the agent context.
  const char* health_env = std::getenv("ORVANE_HEALTH_ADDR");
  rt->health = std::make_unique<health::Endpoint>(asio::make_strand(executor), cfg.host_key,
                                                  core::effectiveVersion(),
                                                  [agent_ctx] { agent_ctx.cancel(); });
  rt->health->attachStatus(&rt->status_board);
  (void)rt->health->listen(health_env ? health_env : "");

  // The model piece server over the cache; without it pulls still run, unserved to peers.
  modelp2p::setCacheRoot((std::filesystem::path(prepared->data_dir) / "model-cache").string());
  const char* p2p_env = std::getenv("ORVANE_MODEL_P2P_ADDR");
  const char* bind_all_env = std::getenv("ORVANE_P2P_BIND_ALL");
  rt->piece_server = std::make_unique<modelp2p::PieceServer>(
      log::defaultLogger(), p2p_env ? p2p_env : "", "",
      bind_all_env != nullptr && std::string_view(bind_all_env) == "1");
  if (auto listening = rt->piece_server->listen(executor); !listening) {
    log::warn("model-p2p server failed", {{log::keys::kError, listening.error()}});
    rt->piece_server.reset();
  } else if (auto [artifacts, extracted] = rt->piece_server->reconcileLocalCache();
             artifacts > 0 || extracted > 0) {
    log::info("reconciled local model cache",
              {{log::keys::kArtifacts, artifacts}, {log::keys::kExtracted, extracted}});
  }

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
  firewall::FirewallTaskDeps* firewall_deps = &rt->firewall_deps;
  rt->loops->spawnLoop("firewall re-apply", agent_ctx, [agent_ctx, firewall_deps] {
    return firewall::runEgressFirewallReapplyLoop(agent_ctx, firewall_deps);
  });

  HeartbeatDeps& hb = rt->heartbeat;
  hb.cfg = &cfg;
  hb.info = &rt->info;
  hb.client = &rt->client;
  hb.reporter = &rt->reporter;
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
  if (rt->piece_server) {
    rt->piece_server->setAuth(modelp2p::hostScopedP2pKey(cfg.host_key), rt->client.hostId());
  }

  // Inventory report: once now, then every 6 hours.
  telemetry::InventoryTaskOptions inventory;
  inventory.server_url = cfg.server_url;
  inventory.host_key = cfg.host_key;
  inventory.blocking = blocking;
  rt->loops->spawnLoop("inventory", agent_ctx, [agent_ctx, inventory] {
    return telemetry::inventoryLoop(agent_ctx, inventory);
  });

  // The job supervisor: the container actions, then the start-up job poll, which remembers
  // the lease of every listed job whose signature passes.
  docker::ActionDeps actions;
  actions.executor = rt->executor;
  actions.cfg = &cfg;
  actions.table = &rt->table;
  docker::RunOptions run_options;
  run_options.hub_mirrors = docker::hubMirrorsFromEnvironment();
  // The web terminal of development containers; it reports rewritten terminal ports through
  // the one job reporter.
  terminal::TerminalDeps terminal_deps;
  terminal_deps.executor = rt->executor;
  terminal_deps.settings = terminal::settingsFromConfig(cfg, prepared->data_dir);
  terminal_deps.io = executor;
  const jobs::JobReporter* terminal_reporter = &rt->reporter;
  terminal_deps.report = [terminal_reporter](core::Context ctx, client::JobStatusUpdate u) {
    return terminal_reporter->report(std::move(ctx), std::move(u),
                                     "failed to persist remapped ttyd port");
  };
  rt->terminal = std::make_shared<terminal::Terminal>(std::move(terminal_deps));
  run_options.terminal = rt->terminal;
  // Checkpoints: the object store (its bucket check has a time-out of its own), restores in
  // the run lifecycle, and the export actions.
  auto checkpointer = co_await checkpoint::createCheckpointer(cfg, prepared->data_dir, rt->executor,
                                                              blocking, rt->job_tasks.get());
  if (!checkpointer) {
    agent_ctx.cancel();
    co_return core::fail(checkpointer.error().wrap("docker"));
  }
  run_options.restore = checkpoint::makeRestoreSupport(*checkpointer);
  checkpoint::registerCheckpointActions(
      rt->actions, checkpoint::actionDeps(*checkpointer, rt->executor, &rt->table, cfg));
  // The workspace sync server of every job whose /workspace is a managed volume; without its
  // private folder jobs run without one.
  workspace::SyncSettings sync_settings;
  sync_settings.work_dir = std::filesystem::path(prepared->data_dir) / workspace::kSyncWorkDirName;
  sync_settings.public_host = rt->executor->publicHost();
  auto sync = workspace::WorkspaceSync::create(executor, rt->executor->client(), sync_settings);
  if (sync) {
    run_options.sync = *sync;
  } else {
    log::warn("workspace sync unavailable", {{log::keys::kError, sync.error()}});
  }
  // Batch prompt jobs for running instances.
  modelp2p::registerBatchAction(rt->actions, modelp2p::agentBatchEnv(rt->executor, &rt->client));
  // Model pulls and deploys.
  modelp2p::PullSettings pull_settings;
  pull_settings.host_key = cfg.host_key;
  pull_settings.public_host = cfg.public_host;
  pull_settings.download.allow_private = config::allowPrivateModelDownloadForDemo();
  pull_settings.download.blocking = blocking;
  modelp2p::registerPullAction(rt->actions, &rt->table,
                               modelp2p::agentPullEnv(rt->executor, &rt->client),
                               rt->piece_server.get(), pull_settings);
  actions.run_options = run_options;
  docker::registerContainerActions(rt->actions, std::move(actions));
  auto jobs = co_await rt->client.pollJobs(agent_ctx);
  std::vector<client::Job> verified;
  if (jobs) {
    // Checked against a cache of its own: the poller checks the same listing again, and a
    // nonce claimed here would make it refuse the job as replayed.
    jobs::NonceCache startup_nonces;
    for (const auto& job : *jobs) {
      if (jobs::shouldRejectUnsignedJob(cfg.host_key, job, startup_nonces).reject) continue;
      rt->table.setLease(job.id, job.job_lease);
      verified.push_back(job);
    }
  } else {
    log::warn("startup job poll failed", {{log::keys::kError, jobs.error()}});
  }

  // Containers left by an earlier run of the agent: re-attached, reported or removed, before
  // the poller starts. A listing failure goes out once as the heartbeat's alert.
  docker::StartupReconcile reconcile;
  reconcile.executor = rt->executor;
  reconcile.table = &rt->table;
  reconcile.reporter = &rt->reporter;
  reconcile.watchers = rt->job_tasks.get();
  if (jobs) reconcile.verifier = docker::jobListVerifier(verified, !rt->client.hostId().empty());
  reconcile.run_options = run_options;
  rt->heartbeat_state.reconcile_alert =
      co_await docker::reconcileAtStartup(agent_ctx, std::move(reconcile));

  // The relay long-poll client and the platform dialer, with the web terminal's hooks: a
  // stale terminal port is remapped to its relay, a port that stopped answering is healed, and
  // a port the dialer rewrote is reported to the platform. The heartbeat reports the long-poll
  // client's in-flight count.
  rt->relay_api = std::make_unique<relay::APIAdapter>(&rt->client);
  client::Client* platform_client = &rt->client;
  auto relay_blocked = [platform_client] { return platform_client->relayBlocked(); };
  rt->relay_client =
      std::make_unique<relay::Client>(rt->relay_api.get(), log::Logger(), relay_blocked);
  rt->dialer = std::make_unique<relay::PlatformDialer>(rt->relay_api.get(), log::Logger(),
                                                       cfg.platform_local_base_url, executor);
  rt->relay_client->heal_local_port = rt->terminal->healHook();
  rt->relay_client->remap_local_port = rt->terminal->remapHook();
  rt->dialer->heal_local_port = rt->terminal->healHook();
  rt->dialer->remap_local_port = rt->terminal->remapHook();
  rt->dialer->on_port_rewritten = rt->terminal->portRewrittenHook();
  relay::Client* relay_client = rt->relay_client.get();
  hb.inflight_requests = [relay_client] { return std::int64_t{relay_client->inflightCount()}; };
  relay::PlatformDialer* relay_dialer = rt->dialer.get();
  rt->status_board.setRelayCounters(
      {[relay_dialer] { return relay_dialer->inflightCount(); },
       [relay_client] { return std::int64_t{relay_client->inflightCount()}; }});

  // Long-running tasks.
  HeartbeatState* hb_state = &rt->heartbeat_state;
  rt->loops->spawnLoop("heartbeat", agent_ctx, [agent_ctx, hb, hb_state] {
    return heartbeatLoop(agent_ctx, hb, hb_state);
  });
  jobs::PollerDeps poller;
  poller.client = &rt->client;
  poller.host_key = cfg.host_key;
  poller.poll_interval = cfg.poll_interval;
  poller.evaluate = pollEvaluation(rt, blocking);
  poller.actions = &rt->actions;
  poller.table = &rt->table;
  poller.reporter = &rt->reporter;
  poller.tasks = rt->job_tasks.get();
  jobs::PollerState* poller_state = &rt->poller_state;
  rt->loops->spawnLoop("job poller", agent_ctx, [agent_ctx, poller, poller_state] {
    return jobs::jobPollerLoop(agent_ctx, poller, poller_state);
  });
  const jobs::JobReporter* reporter = &rt->reporter;
  rt->loops->spawnLoop("job status resend", agent_ctx,
                       [agent_ctx, reporter] { return reporter->resendLoop(agent_ctx); });
  relay::Client* long_poll = rt->relay_client.get();
  rt->loops->spawnLoop("relay long-poll", agent_ctx,
                       [agent_ctx, long_poll] { return long_poll->runLoop(agent_ctx); });
  relay::PlatformDialer* dialer = rt->dialer.get();
  rt->loops->spawnLoop("relay dialer", agent_ctx,
                       [agent_ctx, dialer] { return dialer->run(agent_ctx); });
  rt->release_api = std::make_unique<update::ClientReleaseApi>(&rt->client);
  docker::Executor* jobs_registry = rt->executor.get();
  rt->updater = update::updaterOptions(cfg, rt->info.os,
                                       [jobs_registry] { return jobs_registry->activeCount(); });
  update::ReleaseApi* release_api = rt->release_api.get();
  const update::UpdaterOptions* updater = &rt->updater;
  rt->loops->spawnLoop("self-update", agent_ctx, [agent_ctx, release_api, cfg_ptr = &cfg, updater] {
    return update::runLoop(agent_ctx, release_api, cfg_ptr, updater);
  });

  // The owner's status page: refreshed every 5 s; costly figures only while someone looks.
  StatusFeedDeps feed;
  feed.board = &rt->status_board;
  feed.limits = ownerLimits(cfg, rt->engine->settings());
  feed.heartbeat_interval_sec =
      std::chrono::duration_cast<std::chrono::seconds>(cfg.heartbeat_interval).count();
  governance::Engine* governance_engine = rt->engine.get();
  feed.last_decision = [governance_engine] { return governance_engine->lastDecision(); };
  feed.jobs = executorJobs(rt->executor.get());
  feed.marks = rt->table.sharedMarks();
  feed.sample_job = executorJobSampler(rt->executor.get());
  feed.detect_gpus = [](const core::Context& c) { return telemetry::detectGPUs(c); };
  feed.blocking = blocking;
  rt->status_feed = std::make_unique<StatusFeed>(std::move(feed));
  StatusFeed* status_feed = rt->status_feed.get();
  rt->loops->spawnLoop("status feed", agent_ctx,
                       [agent_ctx, status_feed] { return status_feed->run(agent_ctx); });

  log::info("Velunor Agent 已启动", {{log::keys::kServer, client::serverUrlForLog(cfg.server_url)},
                                     {log::keys::kVersion, core::effectiveVersion()}});

  // Wait until the agent context ends.
  for (;;) {
    bool slept = co_await agent_ctx.sleep(24h);
    if (!slept) break;
  }

  // Shutdown, in order: pause running jobs, send the offline heartbeat, close the engine's
  // idle connections (containers are left as they are).
  ShutdownDeps shutdown;
  shutdown.cfg = &cfg;
  shutdown.info = &rt->info;
  shutdown.client = &rt->client;
  shutdown.reporter = &rt->reporter;
  shutdown.engine = rt->engine.get();
  shutdown.tenants = rt->executor.get();
  shutdown.blocking = blocking;
  shutdown.detect_gpus = [](const core::Context& c) { return telemetry::detectGPUs(c); };
  co_await shutdownSequence(shutdown);
  rt->executor->shutdownPreserve();
  agent_ctx.cancel();
  rt->health->close();
  if (rt->piece_server) rt->piece_server->close();
  // The loops end with the agent context; the jobs' own tasks run on until the process ends
  // (their containers outlive the agent).
  bool idle = co_await rt->loops->waitIdle(kLoopShutdownWait);
  if (!idle) {
    log::warn("tasks still running at shutdown", {{log::keys::kCount, rt->loops->running()}});
  }
  co_return core::ok();
}

}  // namespace agent::app
