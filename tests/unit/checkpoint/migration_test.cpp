// A migration end to end on the real engine with stand-in dumpers: a running job is exported
// on "migrate_export", and a run job carrying the resulting URI (object store or direct
// transfer) is started from it, on the source job's data volume.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "checkpoint/job_actions.hpp"
#include "docker/executor.hpp"
#include "docker/job_volumes.hpp"
#include "jobs/job_reporter.hpp"
#include "unit/checkpoint/engine_fixture.hpp"
#include "unit/docker/pinned_image_fixture.hpp"

namespace agent::checkpoint {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::S3Server;
using ::testing::StartsWith;

// Collects the status updates of one run. They arrive on the io_context thread while the test
// thread reads them, so access to the list goes through the mutex.
class Updates {
 public:
  void add(client::JobStatusUpdate u) {
    std::lock_guard lock(mu_);
    list_.push_back(std::move(u));
  }
  std::vector<std::string> statuses() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& u : list_) out.push_back(u.status);
    return out;
  }
  // Polls until the status has been seen or the limit has passed. It searches the whole list, not
  // just the newest entry, so a status that was quickly followed by another still counts.
  bool waitFor(const std::string& status, std::chrono::seconds limit = 30s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        // The inner scope releases the lock before the sleep; otherwise add() would be held up for
        // the whole pause.
        std::lock_guard lock(mu_);
        for (const auto& u : list_) {
          if (u.status == status) return true;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // An empty list gives a default update, because back() on an empty vector is undefined.
  client::JobStatusUpdate last() const {
    std::lock_guard lock(mu_);
    return list_.empty() ? client::JobStatusUpdate{} : list_.back();
  }

 private:
  mutable std::mutex mu_;
  std::vector<client::JobStatusUpdate> list_;
};

// The shared pointer is taken by value, so the coroutine frame owns a reference and the list
// outlives a caller that has already let go of it.
asio::awaitable<void> record(std::shared_ptr<Updates> updates, client::JobStatusUpdate u) {
  updates->add(std::move(u));
  co_return;
}

// The lambda calls a coroutine and is not one itself. Captures of a coroutine lambda stay in the
// closure and would dangle if the reporter were destroyed first; arguments are moved into the
// frame.
docker::StatusReporter recorder(const std::shared_ptr<Updates>& updates) {
  return [updates](client::JobStatusUpdate u) { return record(updates, std::move(u)); };
}

// Stands at the end of the job supervisor's reporter: it keeps the updates and reports success for
// them, so no platform connection is needed.
class RecordingSink final : public jobs::StatusSink {
 public:
  asio::awaitable<core::Result<void>> send(core::Context, client::JobStatusUpdate u) override {
    std::lock_guard lock(mu);
    sent.push_back(std::move(u));
    co_return core::ok();
  }
  std::mutex mu;
  std::vector<client::JobStatusUpdate> sent;
};

// The parameter picks the way the bundle travels: true for the object store, false for a direct
// transfer between the two jobs.
class Migration
    : public testing::CheckpointEngineBase<docker::spec_test::PinnedImageFixture<Migration>>,
      public ::testing::WithParamInterface<bool> {
 public:
  static constexpr const char* kRepoTag = "ckm";

 protected:
  std::string networkTag() const override { return "ckm"; }

  // Short readiness times keep the wait for "running" small. The restore support is what lets a
  // run begin from a checkpoint URI; the source job gets the same options and simply carries no
  // URI.
  docker::RunOptions runOptions(std::shared_ptr<Checkpointer> c) const {
    docker::RunOptions o;
    o.readiness.probe_timeout = 1s;
    o.readiness.no_target_grace = 10ms;
    o.readiness.attempt_pause = 50ms;
    o.restore = makeRestoreSupport(std::move(c));
    return o;
  }

  // Starts a run in the background; its future ends when the run returns.
  std::future<void> start(docker::JobSpec spec, const std::shared_ptr<Updates>& updates,
                          docker::RunOptions options) {
    // Unlike run(), this returns the future without waiting, so the test can act on the job while
    // it runs. The test ends its long runs with stopJob and then calls get() on the future.
    return asio::co_spawn(io_,
                          docker::runJob(core::Context().withCancel(), executor_, std::move(spec),
                                         recorder(updates), std::move(options)),
                          asio::use_future);
  }

  std::string shell(const std::string& container, const std::string& script) {
    return exec(container, {"sh", "-c", script}).output;
  }
};

TEST_P(Migration, AnExportedJobRestoresOnItsSourcesDataVolume) {
  const bool via_store = GetParam();
  std::string image;
  pinnedImage(image);
  // An empty reference means there is no image to work with, so the test ends before it starts a
  // server or a job.
  if (image.empty()) return;
  S3Server server;
  std::shared_ptr<const Storage> store;
  // For a direct transfer the store stays null, and the Checkpointer then has no storage to upload
  // to.
  if (via_store) {
    const std::string error = server.start();
    CHECKPOINT_NEED(error.empty(), error);
    auto made = core::runBlocking(Storage::create(
        {server.endpoint(), "migrations", S3Server::kAccessKey, S3Server::kSecretKey, false, ""}));
    ASSERT_TRUE(made) << made.error().message();
    store = *made;
  }
  auto c = checkpointer(/*stand_ins=*/true, store);

  // The source job writes into its data volume and runs on.
  docker::JobSpec src;
  src.job_id = jobId("src");
  src.image = image;
  // The sleep runs in the background because a shell handles a trapped signal only after a
  // foreground command ends, whereas wait is interrupted at once. Exit code 143 is 128 plus 15,
  // the number of SIGTERM.
  src.command = {"sh", "-c",
                 "echo from-source > /workspace/marker; trap 'exit 143' TERM; sleep 300 & wait"};
  auto src_updates = std::make_shared<Updates>();
  auto src_run = start(src, src_updates, runOptions(c));
  // Export refuses a job that is not running, so the source must have got this far first.
  ASSERT_TRUE(src_updates->waitFor("running")) << ::testing::PrintToString(src_updates->statuses());

  // "migrate_export" through the job supervisor's table and reporter.
  jobs::JobTable table;
  RecordingSink sink;
  jobs::JobReporter reporter(&sink, &table);
  jobs::ActionTable actions;
  // The action gets the same Checkpointer and executor as the run, so it finds the source
  // container under its job ID.
  registerCheckpointActions(actions, ActionDeps{c, executor_, &table, false, false});
  client::Job export_job;
  export_job.id = src.job_id;
  export_job.action = "migrate_export";
  jobs::JobAction* action = actions.find(export_job);
  ASSERT_NE(action, nullptr);
  // The agent's context: a direct offer lives until it ends (or its time to live passes).
  const core::Context agent_ctx = core::Context().withCancel();
  // A failed ASSERT returns from the test early, so the cancel sits in a destructor. It runs
  // before the reporter, sink and table declared above are destroyed, and before TearDown waits
  // for the remaining tasks.
  struct EndAgent {
    core::Context ctx;
    ~EndAgent() { ctx.cancel(); }
  } end_agent{agent_ctx};
  run(action->run(agent_ctx, export_job, jobs::CycleFacts{}, reporter));
  // run() has waited for the action to end, so the list can be read without the sink's mutex.
  // Exactly one update is expected, with no progress reports before it.
  ASSERT_EQ(sink.sent.size(), 1u);
  const client::JobStatusUpdate exported = sink.sent.front();
  ASSERT_EQ(exported.status, "migrate_exported") << exported.error_message;
  const std::string uri(exported.connection_info.at("checkpoint_uri").as_string());
  // A SHA-256 digest has 32 bytes, which makes 64 hex digits.
  EXPECT_EQ(exported.connection_info.at("checkpoint_sha256").as_string().size(), 64u);
  if (via_store) {
    EXPECT_EQ(uri, "s3://migrations/checkpoints/" + src.job_id + "/bundle.tar.gz");
    EXPECT_FALSE(exported.connection_info.contains("transfer_mode"));
  } else {
    EXPECT_THAT(uri, StartsWith("direct://"));
    EXPECT_EQ(exported.connection_info.at("transfer_mode").as_string(), "direct");
  }
  // The claim has to be released when the action ends, so that the same job can be claimed again.
  EXPECT_FALSE(table.claimed("migrate_" + src.job_id));

  // The platform ends the source job; its data volume stays.
  auto stopped = run(docker::stopJob(core::Context().withTimeout(60s), *executor_, src.job_id,
                                     recorder(src_updates)));
  ASSERT_TRUE(stopped) << stopped.error().message();
  // Waiting for the source run to return makes sure it has finished with the data volume before
  // another job mounts it.
  src_run.get();

  const std::string digest(exported.connection_info.at("checkpoint_sha256").as_string());
  if (via_store) {
    // A run job whose connection info names another digest is refused before anything starts
    // (a direct offer is fetched once, so only the store is asked twice).
    docker::JobSpec forged;
    forged.job_id = jobId("forged");
    forged.image = image;
    forged.command = {"true"};
    forged.checkpoint_uri = uri;
    // The value has the length of a real digest, so the refusal comes from comparing it with the
    // bundle and not from its form.
    forged.checkpoint_sha256 = std::string(64, '0');
    auto forged_updates = std::make_shared<Updates>();
    auto forged_run = start(forged, forged_updates, runOptions(c));
    // A refused run ends by itself. After get() its list of updates is complete, so the absence of
    // "running" is conclusive.
    forged_run.get();
    EXPECT_THAT(forged_updates->statuses(), Not(Contains("running")));
    ASSERT_EQ(forged_updates->last().status, "failed");
    EXPECT_THAT(forged_updates->last().error_message, HasSubstr("digest mismatch"));
  }

  // The run job that carries the URI (and the digest export reported) starts from the checkpoint.
  docker::JobSpec dst;
  dst.job_id = jobId("dst");
  dst.image = image;
  // This command does not write the marker, so finding it later proves that the data came from the
  // source job.
  dst.command = {"sh", "-c", "trap 'exit 143' TERM; sleep 300 & wait"};
  dst.checkpoint_uri = uri;
  dst.checkpoint_sha256 = digest;
  auto dst_updates = std::make_shared<Updates>();
  auto dst_run = start(dst, dst_updates, runOptions(c));
  ASSERT_TRUE(dst_updates->waitFor("running")) << ::testing::PrintToString(dst_updates->statuses());
  auto container = executor_->runningContainerId(dst.job_id);
  ASSERT_TRUE(container) << container.error().message();
  // The restore folder belongs to the new job, while the checkpoint inside keeps the name it got
  // from the source job. The expected command therefore contains both job IDs.
  const fs::path restore = data_ / ("checkpoints/" + dst.job_id + "/restore");
  EXPECT_THAT(stand_ins_.calls(),
              Contains("docker start --checkpoint cp-" + src.job_id + " --checkpoint-dir " +
                       restore.string() + " " + *container));
  EXPECT_THAT(stand_ins_.calls(), Contains(StartsWith("restored-from=")));
  EXPECT_EQ(shell(*container, "cat /workspace/marker"), "from-source\n");
  auto inspected = core::runBlocking(client_->containerInspect(callCtx(), *container));
  ASSERT_TRUE(inspected);
  bool on_source_volume = false;
  // The volume is searched for by name, since a container can have several mounts. The name is
  // built from the source's job ID, not from that of the new job.
  for (const auto& m : inspected->mounts) {
    if (m.name == std::string(docker::kDataVolumePrefix) + src.job_id) on_source_volume = true;
  }
  EXPECT_TRUE(on_source_volume);

  stopped = run(docker::stopJob(core::Context().withTimeout(60s), *executor_, dst.job_id,
                                recorder(dst_updates)));
  ASSERT_TRUE(stopped) << stopped.error().message();
  // The run must have returned before the folder is checked, because its cleanup could otherwise
  // still be under way.
  dst_run.get();
  EXPECT_FALSE(fs::exists(restore));  // the job's restore folder goes with the job
}

// The generator gives the two instances readable names, so a failure shows the transfer that was
// used instead of an index.
INSTANTIATE_TEST_SUITE_P(StoreAndDirect, Migration, ::testing::Values(true, false),
                         [](const auto& p) { return p.param ? "Store" : "Direct"; });

}  // namespace
}  // namespace agent::checkpoint
