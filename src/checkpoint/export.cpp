// The export half of Checkpointer: dump, bundle, publish.

#include <boost/asio/thread_pool.hpp>

#include "checkpoint/bundle.hpp"
#include "checkpoint/checkpointer.hpp"
#include "checkpoint/files.hpp"
#include "checkpoint/uri.hpp"
#include "client/ids.hpp"
#include "core/async.hpp"
#include "core/text.hpp"
#include "docker/executor.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace agent::checkpoint {

namespace log = core::log;

namespace {

// Bound of the unpause that follows every dump; it runs on a context of its own, so a
// cancelled export still unpauses.
constexpr auto kUnpauseTimeout = std::chrono::seconds(30);

// Resumes GPU state suspended for a dump, on a context of its own; a failure is logged.
asio::awaitable<void> resumeGpuState(asio::thread_pool& pool, ToolSettings tools,
                                     log::Logger logger, int pid) {
  const core::Context ctx = core::Context::background().withTimeout(kUnpauseTimeout);
  auto resume = [ctx, tools, logger, pid] { return cudaRestore(ctx, tools, logger, pid); };
  // cudaRestore is a blocking call, so it runs on the pool and does not hold up the coroutine's
  // executor. Its arguments are captured by value, as it runs on another thread.
  auto resumed = co_await core::offload(pool, std::move(resume));
  if (!resumed) {
    logger.warn("cuda-checkpoint resume failed",
                {{"pid", pid}, {log::keys::kError, resumed.error()}});
  }
  ctx.cancel();
}

}  // namespace

Checkpointer::Checkpointer(CheckpointSettings settings,
                           std::shared_ptr<docker::engine::Client> client,
                           std::shared_ptr<const Storage> storage)
    : settings_(std::move(settings)), client_(std::move(client)), storage_(std::move(storage)) {
  // The GPU calls, the dump and the packing all dereference this pool without a further test.
  // settings_.tasks, in contrast, may be null; publish checks it.
  AGENT_CHECK(settings_.blocking != nullptr);
}

// The job ID becomes a path component, and exportContainer deletes that path recursively, so the
// ID has to pass isSafeId before it is joined. With data_dir "/data", job "j1" gives
// "/data/checkpoints/j1".
core::Result<fs::path> Checkpointer::exportDir(const std::string& job_id) const {
  if (!client::isSafeId(job_id)) {
    return core::failf(core::Errc::kInvalidArgument, "invalid job ID {}", core::quote(job_id));
  }
  return settings_.data_dir / "checkpoints" / job_id;
}

// Lies inside the export folder, so a new export of the same job, which clears that folder,
// removes the restore files too.
core::Result<fs::path> Checkpointer::restoreDir(const std::string& job_id) const {
  auto dir = exportDir(job_id);
  if (!dir) return dir;
  return *dir / "restore";
}

asio::awaitable<core::Result<int>> Checkpointer::containerPid(
    core::Context ctx, const std::string& container_id) const {
  auto inspected = co_await client_->containerInspect(ctx, container_id);
  if (!inspected) co_return core::fail(inspected.error().wrap("inspect container"));
  // The engine reports PID 0 for a container that is not running; such a value must not reach the
  // dump tools.
  if (inspected->state.pid <= 0) {
    co_return core::fail(core::Errc::kConflict, "container has no running PID");
  }
  co_return inspected->state.pid;
}

// Suspends GPU state, pauses, dumps, then undoes the pause and the suspension in reverse order
// before it looks at the dump's result. Packing and publishing come last, so the container is not
// kept paused while a large bundle is compressed or uploaded.
asio::awaitable<core::Result<ExportResult>> Checkpointer::exportContainer(
    core::Context ctx, ExportRequest request) const {
  auto dir_or = exportDir(request.job_id);
  if (!dir_or) co_return core::fail(dir_or.error());
  const fs::path dir = *dir_or;
  {
    std::error_code ec;
    // publish packs this folder, so leftovers of an earlier export must go first. A folder that
    // does not exist is no error for remove_all.
    fs::remove_all(dir, ec);
    if (ec) co_return core::failf(core::Errc::kIo, "reset checkpoint dir: {}", ec.message());
    if (auto made = makePrivateDirs(dir); !made) {
      co_return core::fail(made.error().wrap("mkdir checkpoint dir"));
    }
  }
  // Taken before pausing: a paused container still reports its PID, but the GPU state must be
  // suspended while the process still runs.
  auto pid = co_await containerPid(ctx, request.container_id);
  if (!pid) co_return core::fail(pid.error());
  const log::Logger& logger = settings_.logger;
  const ToolSettings tools = settings_.tools;

  // GPU state is suspended before the dump and resumed after it, so that the processes keep
  // running afterwards.
  bool gpu_suspended = false;
  if (request.use_gpu) {
    const int p = *pid;
    auto suspend = [ctx, tools, logger, p] { return cudaCheckpoint(ctx, tools, logger, p); };
    auto suspended = co_await core::offload(*settings_.blocking, std::move(suspend));
    // A failed suspension does not stop the export: the dump is still tried, and gpu_suspended
    // stays false, so no resume follows for state that was not suspended.
    if (!suspended) {
      logger.warn("cuda-checkpoint failed", {{"pid", p}, {log::keys::kError, suspended.error()}});
    } else {
      gpu_suspended = true;
    }
  }
  auto paused = co_await client_->containerPause(ctx, request.container_id);
  if (!paused) {
    // This return leaves before the common cleanup below, so it has to resume the GPU state
    // itself; otherwise the processes would be left with it suspended.
    if (gpu_suspended) co_await resumeGpuState(*settings_.blocking, tools, logger, *pid);
    co_return core::fail(paused.error().wrap("pause container"));
  }
  DumpRequest dump;
  dump.container_id = request.container_id;
  dump.pid = *pid;
  dump.dir = dir.string();
  dump.job_id = request.job_id;
  dump.leave_running = request.leave_running;
  auto dump_job = [ctx, tools, logger, dump] { return createCheckpoint(ctx, tools, logger, dump); };
  // The result is only stored here. Returning on an error at this point would skip the unpause and
  // the GPU resume.
  auto dumped = co_await core::offload(*settings_.blocking, std::move(dump_job));
  // Unpaused whatever the dump did, on a context of its own; a container the dump ended is
  // no longer paused, which is fine.
  {
    const core::Context unpause_ctx = core::Context::background().withTimeout(kUnpauseTimeout);
    auto unpaused = co_await client_->containerUnpause(unpause_ctx, request.container_id);
    // Other unpause failures are logged and do not change the outcome, which depends on the dump
    // alone.
    if (!unpaused && unpaused.error().code() != core::Errc::kNotPaused) {
      logger.warn("unpause after checkpoint failed",
                  {{"container", request.container_id}, {log::keys::kError, unpaused.error()}});
    }
    unpause_ctx.cancel();
  }
  // Comes after the unpause because the process has to be running again to take its GPU state
  // back.
  if (gpu_suspended) co_await resumeGpuState(*settings_.blocking, tools, logger, *pid);
  if (!dumped) co_return core::fail(dumped.error());
  co_return co_await publish(ctx, request, dir, *dumped);
}

// Packs dir into one bundle and offers it in one of two ways. It uploads if storage is enabled and
// the request does not prefer direct transfer; otherwise it starts a bundle server, so without
// storage direct transfer is used even if nobody asked for it. A failed upload is returned as an
// error and does not fall back to the server.
asio::awaitable<core::Result<ExportResult>> Checkpointer::publish(core::Context ctx,
                                                                  const ExportRequest& request,
                                                                  const fs::path& dir,
                                                                  const std::string& name) const {
  const fs::path bundle = dir / std::string(kBundleName);
  auto pack = [dir, bundle] { return packBundle(dir, bundle, kBundleName); };
  auto packed = co_await core::offload(*settings_.blocking, std::move(pack));
  if (!packed) co_return core::fail(packed.error().wrap("bundle checkpoint"));
  // Packing does not receive the context, so a cancellation during it is noticed here, before
  // anything is uploaded or served.
  if (ctx.done()) co_return core::fail(ctx.errOrCancelled());

  ExportResult result;
  result.sha256_hex = packed->sha256_hex;
  result.bytes = packed->bytes;
  result.checkpoint = name;
  const log::Logger& logger = settings_.logger;
  if (!request.prefer_direct && storageEnabled()) {
    const std::string bundle_path = bundle.string();
    const std::string key = bundleObjectKey(request.job_id);
    auto uri = co_await storage_->uploadFile(ctx, bundle_path, key, packed->sha256_hex);
    if (!uri) co_return core::fail(uri.error().wrap("upload checkpoint"));
    logger.info("checkpoint uploaded",
                {{log::keys::kJobId, request.job_id}, {"uri", *uri}, {"checkpoint", name}});
    result.uri = std::move(*uri);
    co_return result;
  }

  ServeOptions serve;
  serve.public_host = settings_.public_host;
  serve.ttl = settings_.serve_ttl;
  serve.register_port = settings_.register_port;
  serve.tasks = settings_.tasks;
  serve.logger = settings_.logger;
  // serveCheckpoint treats a null task group as a failed internal check; testing it here gives the
  // caller an ordinary error.
  if (serve.tasks == nullptr) {
    co_return core::fail(core::Errc::kUnsupportedPlatform,
                         "serve checkpoint: direct transfer is not set up");
  }
  const std::string bundle_path = bundle.string();
  // The server's TTL watcher derives its context from this ctx, so ctx has to outlast the export
  // for the bundle to stay reachable.
  auto served = co_await serveCheckpoint(ctx, bundle_path, request.job_id, std::move(serve));
  if (!served) co_return core::fail(served.error().wrap("serve checkpoint"));
  logger.info("checkpoint exported for direct transfer",
              {{log::keys::kJobId, request.job_id}, {"checkpoint", name}});
  result.uri = directUri(served->url);
  result.direct = true;
  // Set for direct transfer only; after an upload it stays empty, which is what exportJob tests.
  result.stop = std::move(served->stop);
  co_return result;
}

// Takes the container ID and GPU flag from the executor's registry, so a job that is not
// registered there ends in kNotFound before anything is touched.
asio::awaitable<core::Result<ExportResult>> Checkpointer::exportJob(core::Context ctx,
                                                                    docker::Executor& executor,
                                                                    std::string job_id,
                                                                    bool prefer_direct,
                                                                    bool leave_running) const {
  auto job = executor.registry().find(job_id);
  if (!job) co_return core::failf(core::Errc::kNotFound, "job {} not running", job_id);
  ExportRequest request;
  request.job_id = job_id;
  request.container_id = job->container_id;
  request.use_gpu = job->use_gpu;
  request.prefer_direct = prefer_direct;
  request.leave_running = leave_running;
  auto exported = co_await exportContainer(ctx, std::move(request));
  // The executor gets a copy and the result keeps its own, so both may call stop. That is
  // harmless: the server shuts down at most once, and stop does nothing once the server is gone.
  if (exported && exported->stop) executor.registerTransferCleanup(job_id, exported->stop);
  co_return exported;
}

}  // namespace agent::checkpoint
