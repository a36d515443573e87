/*
 * Carries a model artifact from the platform's manifest into the host cache and on into a job's
 * container. The action claims an in-flight key, runs the pull under a deadline, turns the result
 * into a final status, reports it and releases the key, in that order. The pull itself works
 * through an abstract environment, whose implementation here forwards to the platform client and
 * the container executor. A per-artifact lock covers download and unpacking, while the container
 * steps run after it is released. A null piece server only drops the registrations and leaves the
 * relay URL empty.
 */
#include "modelp2p/pull.hpp"

#include <filesystem>
#include <optional>

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "client/client.hpp"
#include "client/ids.hpp"
#include "core/async.hpp"
#include "docker/executor.hpp"
#include "jobs/job_action.hpp"
#include "jobs/job_reporter.hpp"
#include "jobs/job_table.hpp"
#include "modelp2p/cache.hpp"
#include "modelp2p/container_copy.hpp"
#include "modelp2p/downloader.hpp"
#include "modelp2p/piece_server.hpp"

namespace agent::modelp2p {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
namespace log = core::log;
using namespace std::chrono_literals;

namespace {

// Limits a single cache report and, separately, the final job status report, so a slow platform
// cannot hold a pull for long at either point.
constexpr auto kReportTimeout = 30s;

// Each failing exit of runModelPullDeploy goes through here. Messages passed on from a lower layer
// get a prefix naming the step, such as "copy to container: ".
PullOutcome failed(std::string message) {
  return PullOutcome{client::status::kDeployExecFailed, std::move(message)};
}

// Parameters are taken by value so that they live in the coroutine frame: the caller's strings may
// be gone by the time a suspended call resumes.
class AgentPullEnv final : public PullEnv {
 public:
  AgentPullEnv(std::shared_ptr<docker::Executor> executor, client::Client* platform,
               docker::ExecTimings timings)
      : executor_(std::move(executor)), platform_(platform), timings_(timings) {}

  asio::awaitable<client::ManifestResult> getManifest(core::Context ctx,
                                                      std::string artifact_id) override {
    co_return co_await platform_->getModelManifest(std::move(ctx), std::move(artifact_id));
  }

  asio::awaitable<core::Result<std::vector<Peer>>> getPeers(core::Context ctx,
                                                            std::string artifact_id) override {
    co_return co_await platform_->getModelPeers(std::move(ctx), std::move(artifact_id));
  }

  asio::awaitable<void> reportCache(core::Context ctx, std::string artifact_id,
                                    std::vector<std::int64_t> completed, std::string relay_url,
                                    std::string phase) override {
    const core::Context bounded = ctx.withTimeout(kReportTimeout);
    // The artifact ID is passed without a move because the failure log below still needs it. A
    // failed report is dropped after logging, so it never fails the pull.
    auto sent = co_await platform_->reportModelCachePhase(
        bounded, artifact_id, std::move(completed), std::move(relay_url), std::move(phase));
    if (!sent) {
      log::debug("model cache report failed",
                 {{"artifact_id", artifact_id}, {log::keys::kError, sent.error()}});
    }
  }

  asio::awaitable<core::Result<void>> extract(std::string artifact_path, std::string extract_dir,
                                              std::string format) override {
    // The closure owns copies of the three strings because it runs on a thread of the blocking
    // pool; unpacking there keeps the io threads free for other coroutines.
    auto unpack = [artifact_path, extract_dir, format] {
      return materializeExtractedDir(artifact_path, extract_dir, format);
    };
    co_return co_await core::offload(executor_->blockingPool(), std::move(unpack));
  }

  asio::awaitable<core::Result<void>> copyToContainer(core::Context ctx, std::string job_id,
                                                      std::string host_path, std::string target,
                                                      std::string format,
                                                      std::string name) override {
    co_return co_await copyHostArtifactToContainer(std::move(ctx), *executor_, std::move(job_id),
                                                   std::move(host_path), std::move(target),
                                                   std::move(format), std::move(name), timings_);
  }

  asio::awaitable<core::Result<void>> runCommands(core::Context ctx, std::string job_id,
                                                  std::vector<std::string> commands) override {
    co_return co_await docker::execPostStartCmds(std::move(ctx), *executor_, std::move(job_id),
                                                 std::move(commands), timings_);
  }

 private:
  std::shared_ptr<docker::Executor> executor_;
  client::Client* platform_;
  docker::ExecTimings timings_;
};

// Sends each progress list as a model-cache report without phase.
asio::awaitable<void> reportProgress(PullEnv* env, std::string artifact_id, std::string relay_url,
                                     core::Context ctx, std::vector<std::int64_t> completed) {
  std::string no_phase;
  co_await env->reportCache(std::move(ctx), std::move(artifact_id), std::move(completed),
                            std::move(relay_url), std::move(no_phase));
}

// Collects the index stored in each piece, in manifest order, not its position: pieces with
// indexes 0, 1 and 2 give {0, 1, 2}. An empty manifest gives an empty list. The reports sent after
// the download use it, when every piece is present.
std::vector<std::int64_t> allPieces(const Manifest& m) {
  std::vector<std::int64_t> out;
  out.reserve(m.pieces.size());
  for (const Piece& p : m.pieces) out.push_back(p.index);
  return out;
}

// The pull action. The supervisor claims no key for it: a newer job under the same key takes
// the key over (the job table's superseding claim), which a plain claim cannot express.
class PullAction final : public jobs::JobAction {
 public:
  PullAction(jobs::JobTable* table, std::shared_ptr<PullEnv> env, PieceServer* server,
             PullSettings settings, std::chrono::nanoseconds deadline)
      : table_(table),
        env_(std::move(env)),
        server_(server),
        settings_(std::move(settings)),
        deadline_(deadline) {}

  std::optional<std::string> key(const client::Job&) const override { return std::nullopt; }

  asio::awaitable<void> run(core::Context ctx, client::Job job, jobs::CycleFacts,
                            const jobs::JobReporter& reporter) override {
    // A job without an in-flight key gets one of its own: ID "j7" gives "pull_model_j7", so such
    // jobs do not supersede each other.
    const std::string flight_key = jobs::inFlightKey(job).value_or("pull_model_" + job.id);
    // The deadline clock starts before the claim. The callback given to the table holds a copy of
    // this context, and through it a superseding job can end this pull.
    const core::Context pull_ctx = ctx.withTimeout(deadline_);
    // Skipped when the same job's pull already runs or another action holds the key.
    auto token = table_->claimSuperseding(flight_key, job.id, [pull_ctx] { pull_ctx.cancel(); });
    // Nothing is reported or released here: the key belongs to the other run, which sends its own
    // status. Only the context made above is ended.
    if (!token) {
      pull_ctx.cancel();
      co_return;
    }
    PullOutcome outcome =
        co_await runModelPullDeploy(pull_ctx, log::defaultLogger(), *env_, server_, settings_, job);
    // This must come before the cancel below, because it reads the context's error: a context
    // already cancelled here would look like a cancelled pull.
    outcome = finalPullOutcome(std::move(outcome), pull_ctx);
    json::object info;
    info["deploy_job_id"] = job.deploy_job_id;
    info["node_id"] = job.node_id;
    info["artifact_id"] = job.modelArtifactId();
    info["pull_id"] = job.pull_id;
    // Built from the background context, not from the pull's: after a timeout or a cancellation
    // the pull context has already ended, and the report of exactly that outcome still has to go
    // out.
    const core::Context report_ctx = core::Context::background().withTimeout(kReportTimeout);
    bool sent = co_await reporter.report(report_ctx, job.id, std::move(outcome.status),
                                         std::move(outcome.error), std::move(info));
    (void)sent;  // a failed report is logged by the reporter
    pull_ctx.cancel();
    // The token ties the release to this claim, so a superseded pull that finishes late does not
    // remove its successor's key. Releasing after the report keeps the key held until the status
    // has been sent.
    table_->release(flight_key, *token);
  }

 private:
  jobs::JobTable* table_;
  std::shared_ptr<PullEnv> env_;
  PieceServer* server_;
  // One action object serves every run, so runs that overlap share these fields. They are only
  // read; each pull receives its own copy of the settings.
  PullSettings settings_;
  std::chrono::nanoseconds deadline_;
};

}  // namespace

std::shared_ptr<PullEnv> agentPullEnv(std::shared_ptr<docker::Executor> executor,
                                      client::Client* platform, docker::ExecTimings timings) {
  return std::make_shared<AgentPullEnv>(std::move(executor), platform, timings);
}

// Success wins over an ended context: a pull that finished just before the deadline stays done. A
// failure such as "copy to container: ..." keeps its text even if the deadline caused it, while an
// empty error becomes the timeout message for kDeadlineExceeded and the cancellation message for
// any other context error.
PullOutcome finalPullOutcome(PullOutcome outcome, const core::Context& pull_ctx) {
  auto err = pull_ctx.err();
  if (!err || outcome.status == client::status::kDeployExecDone) return outcome;
  outcome.status = client::status::kDeployExecFailed;
  if (outcome.error.empty()) {
    outcome.error = std::string(
        err->code() == core::Errc::kDeadlineExceeded ? kPullTimeoutMessage : kPullCancelledMessage);
  }
  return outcome;
}

// The first failing step ends the pull, and what earlier steps put in the cache or registered is
// not undone here. The environment and the server are held by reference and pointer, so both must
// stay alive until the coroutine finishes.
asio::awaitable<PullOutcome> runModelPullDeploy(core::Context ctx, log::Logger logger, PullEnv& env,
                                                PieceServer* server, PullSettings settings,
                                                client::Job job) {
  const std::string artifact_id = job.modelArtifactId();
  if (artifact_id.empty()) co_return failed("missing artifact_id");
  // The ID names cache directories and URL path segments.
  if (!client::isSafeId(artifact_id)) co_return failed("invalid artifact_id");

  client::ManifestResult fetched = co_await env.getManifest(ctx, artifact_id);
  if (fetched.error) co_return failed("fetch manifest: " + fetched.error->message());
  Manifest manifest = std::move(fetched.manifest);

  // Peers are optional: if the lookup fails the list stays empty and the download still has the
  // manifest's origin URI to use.
  std::vector<Peer> peers;
  auto listed = co_await env.getPeers(ctx, artifact_id);
  if (listed) {
    peers = std::move(*listed);
  } else {
    logger.warn("model peers unavailable, using origin only",
                {{"artifact_id", artifact_id}, {log::keys::kError, listed.error()}});
  }

  // The same derived key checks the manifest signature here and is handed to the download below.
  // The check comes before any manifest field is used.
  const std::string key = hostScopedP2pKey(settings.host_key);
  auto verified = verifyManifest(key, manifest);
  if (!verified)
    co_return failed("download artifact: manifest signature: " + verified.error().message());
  // The signed manifest decides which directory the pull fills: it must be the job's.
  if (manifest.artifact_id != artifact_id) {
    co_return failed("manifest artifact_id does not match the job");
  }

  // Both paths depend only on the artifact ID, so two jobs for the same artifact share them; this
  // is why the lock below is taken per artifact.
  const fs::path artifact_path = defaultArtifactPath(artifact_id);
  const fs::path pieces_dir = piecesDir(artifact_id);
  const std::string relay_url = server ? server->publicUrl(settings.public_host) : std::string();

  // Downloads, assembly and extraction of one artifact never overlap.
  auto held = co_await ArtifactLocks::global().acquire(ctx, artifact_id);
  if (!held) co_return failed("download artifact: " + held.error().message());
  // Held in an optional so that it can be released before the end of the function; an early return
  // releases it through the destructor.
  std::optional<ArtifactLocks::Guard> artifact_lock(std::move(*held));

  // The lambda is not a coroutine itself: it passes copies to reportProgress, whose frame owns
  // them, so a running report does not depend on the closure's captures. The environment is
  // captured as a pointer and must outlive the download.
  ProgressReporter reporter = [env_ptr = &env, artifact_id, relay_url](
                                  core::Context rctx, std::vector<std::int64_t> completed) {
    return reportProgress(env_ptr, artifact_id, relay_url, std::move(rctx), std::move(completed));
  };
  auto downloaded = co_await downloadArtifact(ctx, manifest, peers, manifest.origin_uri,
                                              artifact_path, reporter, key, settings.download);
  if (!downloaded) co_return failed("download artifact: " + downloaded.error().message());
  // Done only once the download has succeeded. The pieces stay registered even if unpacking or
  // copying fails later.
  if (server) server->registerArtifact(artifact_id, pieces_dir.string());

  const std::vector<std::int64_t> all = allPieces(manifest);
  // Resolved after the download because it is given the path of the finished artifact file along
  // with the manifest's format.
  auto format = resolvePackFormat(manifest.pack_format, artifact_path);
  if (!format) co_return failed("detect pack format: " + format.error().message());

  // Defaults for an artifact that is not an archive: the file itself is copied in its own format.
  // The archive branch replaces both values, so the copy then takes the extracted directory as
  // kPackDir.
  std::string host_path = artifact_path.string();
  std::string copy_format = *format;
  if (isArchivePackFormat(*format)) {
    std::string phase = "extracting";
    co_await env.reportCache(ctx, artifact_id, all, relay_url, std::move(phase));
    const fs::path extracted = extractedCacheDir(artifact_id);
    std::string archive = artifact_path.string();
    std::string into = extracted.string();
    auto unpacked = co_await env.extract(std::move(archive), std::move(into), *format);
    if (!unpacked) co_return failed("host extract: " + unpacked.error().message());
    if (server) server->registerExtractedCache(artifact_id, extracted.string());
    logger.info("host extract ready for deploy",
                {{"artifact_id", artifact_id}, {log::keys::kPath, extracted.string()}});
    host_path = extracted.string();
    copy_format = std::string(kPackDir);
  }
  // Released before the container steps, so another pull of the same artifact need not wait for
  // this job's copy and commands.
  artifact_lock.reset();

  const std::string target = job.modelTargetPath();
  // With no target path the artifact is only cached on the host; the follow-up commands below
  // still run.
  if (!target.empty()) {
    std::string phase = "copying";
    co_await env.reportCache(ctx, artifact_id, all, relay_url, std::move(phase));
    auto copied =
        co_await env.copyToContainer(ctx, job.id, host_path, target, copy_format, manifest.name);
    if (!copied) co_return failed("copy to container: " + copied.error().message());
  }

  // An absent list and an empty one are treated alike. The commands come after the copy so that
  // they can work on the copied files.
  if (job.post_start_cmds && !job.post_start_cmds->empty()) {
    auto ran = co_await env.runCommands(ctx, job.id, *job.post_start_cmds);
    if (!ran) co_return failed("post_start_cmds: " + ran.error().message());
  }

  logger.info("model artifact pulled", {{"artifact_id", artifact_id},
                                        {log::keys::kPath, artifact_path.string()},
                                        {"target_path", target}});
  co_return PullOutcome{client::status::kDeployExecDone, {}};
}

// Both names share one action object, so the two kinds of job follow the same path and claim keys
// in the same table.
void registerPullAction(jobs::ActionTable& actions, jobs::JobTable* table,
                        std::shared_ptr<PullEnv> env, PieceServer* server, PullSettings settings,
                        std::chrono::nanoseconds deadline) {
  auto action =
      std::make_shared<PullAction>(table, std::move(env), server, std::move(settings), deadline);
  actions.add("pull_model", action);
  actions.add(std::string(jobs::kModelExecCmds), action);
}

}  // namespace agent::modelp2p
