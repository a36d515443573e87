// The life of a run job: the failure-log summary, exit texts and restorable checkpoint URIs,
// then, against the real Docker engine, the container wait, stop, clean-up and log tail, and
// whole runs of jobs pulled from a local registry (127.0.0.1, started here). Skipped (failed
// under CI=true) when no engine answers, the test image or the registry program is missing;
// every object made here carries a per-run label and is removed in TearDown.

#include "docker/run_lifecycle.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>

#include "core/async.hpp"
#include "core/process.hpp"
#include "docker/container_create.hpp"
#include "docker/executor.hpp"
#include "docker/networks.hpp"
#include "unit/docker/container_engine_support.hpp"
#include "unit/docker/engine_test_support.hpp"
#include "unit/docker/executor_engine_fixture.hpp"
#include "unit/docker/pinned_image_fixture.hpp"

namespace agent::docker {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// --- failure-log summary --------------------------------------------------------------------

TEST(RunLifecycleSummary, RootCauseBeatsTheTracebackHeader) {
  // The expected result is one line out of five. The ValueError line counts as a root cause. The
  // Traceback header is a weaker kind of line that is used when no root cause exists, so it is
  // dropped, as are the INFO lines and the file position, which say nothing about the failure.
  const std::string log =
      "INFO loading model\n"
      "Traceback (most recent call last):\n"
      "  File \"/app/serve.py\", line 12, in <module>\n"
      "ValueError: max_model_len is larger than the model allows\n"
      "INFO shutting down\n";
  EXPECT_EQ(summarizeFailureLogs(log, 3500),
            "ValueError: max_model_len is larger than the model allows");
}

// The table fixes three kinds of line. Primary lines name a root cause, secondary lines are
// general errors such as "RuntimeError: engine died", and noise is dropped even if it contains
// "error". Secondary lines come back when no primary line exists; one primary line is enough to
// push them out. Chosen lines keep their order from the log.
TEST(RunLifecycleSummary, LinesAreChosenByWhatTheySay) {
  struct Case {
    const char* name;
    const char* raw;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"blank", " \n\t\n ", ""},
      {"nothing of interest", "starting\nlistening on :8000\n", ""},
      {"secondary lines when no primary",
       "starting\nRuntimeError: engine died\nTraceback (most recent call last):\nbye",
       "RuntimeError: engine died\nTraceback (most recent call last):"},
      {"lines are trimmed, blank ones skipped", "\n   RuntimeError: x   \n\n\t\n",
       "RuntimeError: x"},
      {"case does not matter, the line is kept as written", "GPU OUT OF MEMORY on device 0",
       "GPU OUT OF MEMORY on device 0"},
      {"noise is skipped even when it says error",
       "ERROR: Failed core proc(s)\nRuntimeError: Orchestrator initialization failed\n"
       "error: see root cause above",
       ""},
      {"noise beside a root cause",
       "RuntimeError: Engine core initialization failed. See root cause above.\n"
       "CUDA error: no kernel image is available",
       "CUDA error: no kernel image is available"},
      {"child-process lines are primary",
       "RuntimeError: generic\n(EngineCore_DP0 pid=311) starting\nworker pid 12 died\n"
       "StageEngineCore ready",
       "(EngineCore_DP0 pid=311) starting\nworker pid 12 died\nStageEngineCore ready"},
      {"pid= of the API server is not a child process",
       "(APIServer pid=7) Error: request failed\nWorker pid=9 exited", "Worker pid=9 exited"},
      {"an API-server error alone is secondary", "(APIServer pid=7) Error: request failed",
       "(APIServer pid=7) Error: request failed"},
  };
  // The limit of 3500 bytes is far above any input in the table, so these cases test the choice of
  // lines and never the cut.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(summarizeFailureLogs(c.raw, 3500), c.want);
  }
}

TEST(RunLifecycleSummary, EveryRootCauseMarkerMakesAPrimaryLine) {
  const std::vector<std::string> lines = {
      "ValueError: bad config",
      "CUDA driver version is insufficient",
      "torch: out of memory while loading",
      "please pass --trust_remote_code",
      "model requires custom code",
      "sm_120 is not supported by this build",
      "FlashAttention is not compatible with this GPU",
      "no kernel image is available for execution",
      "compute capability 6.1 is too old",
      "Bus error (core dumped)",
      "Killed",
      "[Errno 28] No space left on device",
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    // The marker line sits between two secondary lines on purpose. If the marker were not
    // recognised, those two would be returned; if it counted as secondary, all three would.
    // Getting back exactly the middle line therefore proves that it is primary.
    const std::string raw = "RuntimeError: something else\n" + line + "\nTraceback (most recent)";
    EXPECT_EQ(summarizeFailureLogs(raw, 3500), line);
  }
}

TEST(RunLifecycleSummary, KeepsTheLast80LinesAndTheLastMaxBytes) {
  // All 200 lines are root causes, so what drops lines here is the limit of 80. Numbers 000 to 119
  // go and 120 to 199 stay, joined by newlines with none at the end.
  std::string raw;
  for (int i = 0; i < 200; ++i) raw += fmt::format("ValueError: failure number {:03}\n", i);
  std::string last80;
  for (int i = 120; i < 200; ++i) {
    if (!last80.empty()) last80 += '\n';
    last80 += fmt::format("ValueError: failure number {:03}", i);
  }
  // Each line has 30 bytes, so 80 lines and 79 newlines make 2479 bytes. As this is below 3500,
  // the byte limit cannot be what shortened the text in the next check.
  ASSERT_LT(last80.size(), 3500u);
  EXPECT_EQ(summarizeFailureLogs(raw, 3500), last80);

  // Longer than the limit: the last `max` bytes of the joined lines.
  const std::string cut = summarizeFailureLogs(raw, 100);
  // The cut counts bytes from the end and ignores line starts. The last three lines take 92 bytes
  // and the newline before them one more, which leaves 7 bytes of the line above: the result
  // starts with "ber 196".
  EXPECT_EQ(cut.size(), 100u);
  EXPECT_EQ(cut, last80.substr(last80.size() - 100));

  // Here the two limits swap roles. Exactly 80 lines are given, so none is lost to the line limit,
  // but at 72 bytes a line the joined text is 5839 bytes long and has to be cut to 3500.
  std::string wide;
  for (int i = 0; i < 80; ++i)
    wide += "ValueError: " + std::string(60, static_cast<char>('a' + i % 26)) + "\n";
  const std::string summary = summarizeFailureLogs(wide, 3500);
  EXPECT_EQ(summary.size(), 3500u);
  // The input already has single newlines between its lines, just like the joined summary, so the
  // summary must appear in it as one unbroken piece. A cut that took bytes from two places would
  // fail here.
  EXPECT_TRUE(wide.find(summary) != std::string::npos);
  EXPECT_EQ(summary.back(), 'b');  // the last line (i = 79) is all 'b'
}

// A tail of white space counts as no tail: the separator is left out, so the message never ends in
// an empty log section. The code is printed as given, including -1, which waitContainer returns
// when it has no exit code to report.
TEST(RunLifecycleFormat, ExitTextCarriesTheLogTailWhenThereIsOne) {
  EXPECT_EQ(formatExitWithLogs(137, ""), "container exited with code 137");
  EXPECT_EQ(formatExitWithLogs(1, " \n\t "), "container exited with code 1");
  EXPECT_EQ(formatExitWithLogs(-1, ""), "container exited with code -1");
  EXPECT_EQ(formatExitWithLogs(3, "ValueError: bad"),
            "container exited with code 3\n--- docker logs (tail) ---\nValueError: bad");
  // The separator brings its own newlines on both sides, so callers add none. The tests of whole
  // runs below spell the text out in full, and a change to this constant has to be made there too.
  EXPECT_EQ(kLogTailSeparator, "\n--- docker logs (tail) ---\n");
}

TEST(RunLifecycleCheckpointUri, OnlyKnownSchemesInExactCaseAreRestorable) {
  struct Case {
    const char* uri;
    bool want;
  };
  const std::vector<Case> cases = {
      {"s3://bucket/job/ckpt.tar", true},
      {"orvane://checkpoints/abc", true},
      {"direct://127.0.0.1:9000/abc", true},
      {"http://127.0.0.1:9000/ckpt", true},
      {"https://store.local/ckpt", true},
      {"ftp://host/ckpt", false},
      {"S3://bucket/key", false},
      {"HTTPS://store.local/ckpt", false},
      {"Orvane://x", false},
      {" s3://bucket/key", false},
      {"s3:/bucket/key", false},
      {"/var/lib/ckpt", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(isRestorableCheckpointURI(c.uri), c.want);
  }
}

// --- the real engine ------------------------------------------------------------------------

// Status updates as a reporter delivers them; filled from the io thread, read by the test.
class Updates {
 public:
  // The lock is needed because several tests run the job on a second thread and poll this list
  // from the test thread at the same time.
  void add(client::JobStatusUpdate u) {
    std::lock_guard lock(mu_);
    list_.push_back(std::move(u));
  }
  // Returns a copy, so the caller can walk through the updates after the lock is released, even
  // while the run is still adding more.
  std::vector<client::JobStatusUpdate> all() const {
    std::lock_guard lock(mu_);
    return list_;
  }
  std::vector<std::string> statuses() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& u : list_) out.push_back(u.status);
    return out;
  }
  bool has(const std::string& status) const {
    std::lock_guard lock(mu_);
    for (const auto& u : list_) {
      if (u.status == status) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<client::JobStatusUpdate> list_;
};

// Both parameters are taken by value so that they live in the coroutine's own frame. An asio
// awaitable does not start until it is awaited, and by then the reporter call that created it has
// already returned; references could point at objects that are gone.
asio::awaitable<void> recordUpdate(std::shared_ptr<Updates> updates, client::JobStatusUpdate u) {
  updates->add(std::move(u));
  co_return;
}

// The returned lambda is a plain function that calls a coroutine, not a coroutine itself. A
// coroutine lambda would reach its capture through the closure object, which may be destroyed
// before the body runs. Holding the shared pointer also keeps the list alive for as long as the
// reporter exists.
StatusReporter recorder(const std::shared_ptr<Updates>& updates) {
  return [updates](client::JobStatusUpdate u) { return recordUpdate(updates, std::move(u)); };
}

// The delay is slept on a context of its own, so nothing that happens to ctx can shorten it. The
// ctx passed in is a copy that shares its cancelled state with the caller's, which is how the
// cancel reaches the waiting code.
asio::awaitable<void> cancelAfter(core::Context ctx, std::chrono::milliseconds delay) {
  const core::Context timer;
  bool slept = co_await timer.sleep(delay);
  (void)slept;
  ctx.cancel();
}

// Waits until the job reports "running", then stops it.
asio::awaitable<void> stopOnceRunning(std::shared_ptr<Executor> executor, std::string job_id,
                                      std::shared_ptr<Updates> updates,
                                      std::shared_ptr<core::Result<void>> out) {
  // The limit of 20 s covers both the wait and the stop that follows. If the job never gets to
  // "running", sleep returns false at the deadline and the reason is written to out; otherwise
  // io.run() in the test would never return.
  const core::Context ctx = core::Context().withTimeout(20s);
  while (!updates->has(client::status::kRunning)) {
    bool slept = co_await ctx.sleep(20ms);
    if (!slept) {
      *out = core::fail(core::Errc::kDeadlineExceeded, "the job never reported running");
      co_return;
    }
  }
  // The stop reports into the same list as the run. That lets the test check the order of updates
  // across the two, for example that "stopped" comes after "running" and nothing follows it.
  StatusReporter reporter = recorder(updates);
  auto stopped = co_await stopJob(ctx, *executor, job_id, std::move(reporter));
  *out = stopped;
}

// Checkpoint restore as a test double: answers the preparation as told and "restores" by
// starting the container, recording every call.
class FakeRestore final : public RestoreSupport {
 public:
  // The answer is fixed when the object is made and is either a prepared checkpoint or an error,
  // so one class serves both the successful restore and the failed preparation.
  FakeRestore(std::shared_ptr<engine::Client> client, core::Result<Prepared> answer)
      : client_(std::move(client)), answer_(std::move(answer)) {}

  asio::awaitable<core::Result<Prepared>> prepareRestore(core::Context, std::string uri,
                                                         std::string job_id,
                                                         std::string expected_sha256) override {
    {
      std::lock_guard lock(mu_);
      // The record is one string, "uri job_id", with " sha256=..." added when a checksum was
      // passed. Tests compare it whole, so a checksum that gets lost on the way shows up as a
      // mismatch.
      prepared_.push_back(uri + " " + job_id +
                          (expected_sha256.empty() ? "" : " sha256=" + expected_sha256));
    }
    co_return answer_;
  }

  asio::awaitable<core::Result<void>> restoreContainer(core::Context ctx, std::string container_id,
                                                       Prepared checkpoint) override {
    {
      // The inner block releases the lock before the co_await below. A std::mutex must be unlocked
      // by the thread that locked it, and a coroutine may resume on a different one; holding it
      // would also block a reader during the engine call.
      std::lock_guard lock(mu_);
      restored_.push_back(container_id + " " + checkpoint.dir + " " + checkpoint.name);
    }
    auto started = co_await client_->containerStart(ctx, container_id);
    co_return started;
  }

  asio::awaitable<core::Result<void>> restoreGpuState(core::Context, std::string) override {
    ++gpu_restores_;
    co_return core::ok();
  }

  std::vector<std::string> prepared() const {
    std::lock_guard lock(mu_);
    return prepared_;
  }
  std::vector<std::string> restored() const {
    std::lock_guard lock(mu_);
    return restored_;
  }
  int gpuRestores() const { return gpu_restores_.load(); }

 private:
  std::shared_ptr<engine::Client> client_;
  core::Result<Prepared> answer_;
  mutable std::mutex mu_;
  std::vector<std::string> prepared_;
  std::vector<std::string> restored_;
  std::atomic<int> gpu_restores_{0};
};

// A folder named after the job in the temporary directory, as an earlier build used for restores.
fs::path restoreScratch(const std::string& job_id) {
  return fs::temp_directory_path() / "orvane-checkpoints" / job_id / "restore";
}

// Makes a folder holding one file; empty on failure.
fs::path folderWithFile(const fs::path& dir) {
  // The error code version of create_directories does not throw. A failure becomes an empty path,
  // which the tests assert on, so it shows up as a failed check and not as an exception from a
  // helper.
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return {};
  // With a file inside, the folder can go only by a recursive removal, so a later check that it
  // has vanished is a real one. The temporary stream closes at the end of this statement, so the
  // file is complete before the path is returned.
  std::ofstream(dir / "pages-1.img") << "checkpoint";
  return dir;
}

// Shell command that writes a line and then waits, ending at once on SIGTERM.
const char* const kWaitForTerm = "echo started; trap 'exit 143' TERM; sleep 100 & wait";

// The helpers fall into two groups. run() takes a job through runJob to its end and hands back
// what was reported, while namedContainer() places containers on the engine without a run. The
// checks then ask the engine itself what exists, so they do not depend on what the executor
// believes.
class EngineIntegrationRunLifecycle
    : public spec_test::PinnedImageFixture<EngineIntegrationRunLifecycle> {
 public:
  static constexpr const char* kRepoTag = "rl";

 protected:
  std::string networkTag() const override { return "rl"; }

  // The readiness times are kept short because the jobs are short. One job lives for about 0.3 s
  // and must be seen as "running" before it ends, and another has 3 s in total, in which at least
  // one progress report has to appear.
  RunOptions runOptions() const {
    RunOptions o;
    o.readiness.probe_timeout = 1s;
    o.readiness.no_target_grace = 10ms;
    o.readiness.attempt_pause = 50ms;
    return o;
  }

  JobSpec jobSpec(const std::string& suffix, const std::string& image) const {
    JobSpec spec;
    spec.job_id = jobId(suffix);
    spec.image = image;
    return spec;
  }

  std::vector<client::JobStatusUpdate> run(const JobSpec& spec) { return run(spec, runOptions()); }
  std::vector<client::JobStatusUpdate> run(const JobSpec& spec, RunOptions options) {
    auto updates = std::make_shared<Updates>();
    StatusReporter reporter = recorder(updates);
    // runJob has no result of its own: success and failure alike are known only through the
    // reporter. runBlocking returns when the run has ended, so the list is complete when it is
    // copied out.
    core::runBlocking(runJob(core::Context().withCancel(), executor_, spec, std::move(reporter),
                             std::move(options)));
    return updates->all();
  }

  // A busybox container with the run label, a name and an orvane.job_id label of choice.
  std::string namedContainer(const std::string& name, const std::string& job_label,
                             const std::vector<std::string>& cmd) {
    engine::ContainerConfig cfg;
    cfg.image = spec_test::kTestImage;
    cfg.cmd = cmd;
    // The shared run labels are what TearDown uses to find this container, so they go on even when
    // the job label is left out. A test that fails half-way then leaves nothing behind.
    cfg.labels = labels_;
    if (!job_label.empty()) cfg.labels[std::string(kLabelJobId)] = job_label;
    engine::CreateContainerRequest req;
    req.name = name;
    req.config = engine::containerConfigJson(cfg);
    req.host_config["NetworkMode"] = "none";
    const core::Context ctx = callCtx();
    auto created = core::runBlocking(client_->containerCreate(ctx, std::move(req)));
    EXPECT_TRUE(created) << created.error().message();
    // A gtest ASSERT works only in functions that return void, so this helper records the failure
    // with EXPECT and returns an empty id. Callers must assert that the id is not empty before
    // they use it.
    if (!created) return {};
    auto started = core::runBlocking(client_->containerStart(ctx, created->id));
    EXPECT_TRUE(started) << started.error().message();
    return created->id;
  }

  std::optional<engine::ContainerState> containerState(const std::string& id_or_name) {
    const core::Context ctx = callCtx();
    auto inspected = core::runBlocking(client_->containerInspect(ctx, id_or_name));
    if (!inspected) {
      // "Not found" is a valid answer here and means that the container is gone. Any other error
      // fails the test, so an engine that cannot be reached is not mistaken for a successful
      // removal. networkExists follows the same rule.
      EXPECT_EQ(inspected.error().code(), core::Errc::kNotFound) << inspected.error().message();
      return std::nullopt;
    }
    return inspected->state;
  }

  bool networkExists(const std::string& name) {
    const core::Context ctx = callCtx();
    auto inspected = core::runBlocking(client_->networkInspect(ctx, name));
    if (!inspected) {
      EXPECT_EQ(inspected.error().code(), core::Errc::kNotFound) << inspected.error().message();
    }
    return inspected.has_value();
  }

  // Nothing of the job is left: no container, no job network, no registration.
  void expectNothingLeft(const JobSpec& spec, const std::string& container_id = "") {
    // The lookup by name works for jobs that failed before a container existed and so have no id.
    // When an id is known it is checked as well, because a container could survive under another
    // name.
    EXPECT_FALSE(containerState(containerName(spec.job_id)).has_value());
    if (!container_id.empty()) {
      EXPECT_FALSE(containerState(container_id).has_value());
    }
    EXPECT_FALSE(networkExists(tenantJobNetworkName(spec.job_id)));
    EXPECT_FALSE(executor_->isRunning(spec.job_id));
  }
};

TEST_F(EngineIntegrationRunLifecycle, WaitContainerReturnsTheExitCode) {
  // The short sleep gives the wait time to begin while the container is still running, so the exit
  // code normally arrives during the wait and is not just read from a container that ended
  // earlier.
  const std::string id = namedContainer("", "", {"sh", "-c", "sleep 0.2; exit 7"});
  ASSERT_FALSE(id.empty());
  const core::Context ctx = callCtx();
  WaitOutcome outcome = core::runBlocking(waitContainer(ctx, client_, id, true));
  EXPECT_EQ(outcome.exit_code, 7);
  // A non-zero exit is a normal outcome of the wait, not an error. The error field is for waits
  // that broke off, and in those cases exit_code is -1.
  EXPECT_FALSE(outcome.error.has_value());

  // A container that does not exist ends the wait with the engine's error.
  WaitOutcome missing =
      core::runBlocking(waitContainer(ctx, client_, "orvane-no-such-" + run_id_, true));
  EXPECT_EQ(missing.exit_code, -1);
  ASSERT_TRUE(missing.error.has_value());
  EXPECT_EQ(missing.error->code(), core::Errc::kNotFound);
}

TEST_F(EngineIntegrationRunLifecycle, WaitContainerKeepsACancelledContainerOnlyWhenAskedTo) {
  // The shell runs its sleep in the background and blocks in "wait", which a signal interrupts at
  // once. With sleep in the foreground the trap would not run until the 100 s were over, and the
  // engine would have to kill the container after its grace period.
  const std::string kept = namedContainer("", "", {"sh", "-c", kWaitForTerm});
  const std::string stopped = namedContainer("", "", {"sh", "-c", kWaitForTerm});
  ASSERT_FALSE(kept.empty());
  ASSERT_FALSE(stopped.empty());

  struct Case {
    const char* name;
    std::string id;
    bool preserve;
    bool still_running;
  };
  const std::vector<Case> cases = {
      {"cancelled with preserve", kept, true, true},
      {"cancelled without preserve", stopped, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const core::Context ctx = callCtx().withCancel();
    asio::io_context io;
    std::optional<WaitOutcome> outcome;
    // The cancel and the wait share one io_context that runs on the test thread, so they take
    // turns and outcome needs no lock. io.run() returns once both are finished.
    asio::co_spawn(io, cancelAfter(ctx, 200ms), asio::detached);
    asio::co_spawn(io, waitContainer(ctx, client_, c.id, c.preserve),
                   [&outcome](std::exception_ptr e, WaitOutcome o) {
                     // If the wait throws, outcome stays empty and the assertion after io.run()
                     // reports it.
                     if (!e) outcome = std::move(o);
                   });
    io.run();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->exit_code, -1);
    ASSERT_TRUE(outcome->error.has_value());
    EXPECT_EQ(outcome->error->code(), core::Errc::kCancelled);
    // The state is read through a new context made inside containerState, since ctx is cancelled
    // by now. Both cases give the same code and error; the difference shows in the container
    // alone.
    auto state = containerState(c.id);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->running, c.still_running) << state->status;
  }
}

TEST_F(EngineIntegrationRunLifecycle, WaitContainerStopsTheContainerWhenTheDeadlinePasses) {
  const std::string id = namedContainer("", "", {"sh", "-c", kWaitForTerm});
  ASSERT_FALSE(id.empty());
  const core::Context ctx = core::Context().withTimeout(300ms);
  // Preserve is true here as well, yet the container must be stopped. The flag protects a
  // container from a cancel, not from a deadline that has passed.
  WaitOutcome outcome = core::runBlocking(waitContainer(ctx, client_, id, true));
  EXPECT_EQ(outcome.exit_code, -1);
  ASSERT_TRUE(outcome.error.has_value());
  EXPECT_EQ(outcome.error->code(), core::Errc::kDeadlineExceeded);
  auto state = containerState(id);
  ASSERT_TRUE(state.has_value());
  EXPECT_FALSE(state->running);
  // 143 is 128 + 15, the value the script's own trap returns on SIGTERM. It proves that the
  // container was asked to end and did so itself; a kill would have given 137.
  EXPECT_EQ(state->exit_code, 143);
}

TEST_F(EngineIntegrationRunLifecycle, StopOfAnUnknownJobRemovesOnlyItsOwnNamedContainer) {
  const std::string job = jobId("stopme");
  const std::string other = jobId("other");
  const std::string mine = namedContainer(containerName(job), job, {"sleep", "100"});
  const std::string theirs = namedContainer(containerName(other), other, {"sleep", "100"});
  // "x.<run>" maps to the container name of "x-<run>", whose container it is not.
  const std::string owner = "x-" + run_id_;
  const std::string clash = "x." + run_id_;
  // The clash is the point of this part, so it is checked first. If the naming rule changed and
  // the two ids no longer shared a name, the later check that the container survived would pass
  // without testing anything.
  ASSERT_EQ(containerName(owner), containerName(clash));
  const std::string owned = namedContainer(containerName(owner), owner, {"sleep", "100"});
  ASSERT_FALSE(mine.empty());
  ASSERT_FALSE(theirs.empty());
  ASSERT_FALSE(owned.empty());
  const core::Context ctx = callCtx();
  // The network is made by hand because no run created one for this job. The stop has to find and
  // remove it from the job id alone.
  auto net = core::runBlocking(ensureJobNetwork(ctx, client_, job, labels_));
  ASSERT_TRUE(net) << net.error().message();
  ASSERT_TRUE(networkExists(*net));

  auto updates = std::make_shared<Updates>();
  StatusReporter reporter = recorder(updates);
  auto stopped = core::runBlocking(stopJob(ctx, *executor_, job, std::move(reporter)));
  // The executor has no record of this job, so the stop must find the container on the engine.
  // That is also why the update below carries an empty container_id, although a container was
  // removed.
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_FALSE(containerState(mine).has_value());
  EXPECT_FALSE(networkExists(*net));
  auto other_state = containerState(theirs);
  ASSERT_TRUE(other_state.has_value());
  EXPECT_TRUE(other_state->running);
  auto all = updates->all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].job_id, job);
  EXPECT_EQ(all[0].status, "stopped");
  EXPECT_EQ(all[0].container_id, "");

  // Another job's container of the same name stays; the stop still succeeds.
  auto clash_updates = std::make_shared<Updates>();
  StatusReporter clash_reporter = recorder(clash_updates);
  auto clash_stopped =
      core::runBlocking(stopJob(ctx, *executor_, clash, std::move(clash_reporter)));
  ASSERT_TRUE(clash_stopped) << clash_stopped.error().message();
  auto owned_state = containerState(owned);
  ASSERT_TRUE(owned_state.has_value());
  EXPECT_TRUE(owned_state->running);
  EXPECT_THAT(clash_updates->statuses(), ElementsAre("stopped"));

  // Without a reporter nothing is reported, and nothing fails.
  auto quiet = core::runBlocking(stopJob(ctx, *executor_, jobId("absent"), StatusReporter{}));
  EXPECT_TRUE(quiet) << quiet.error().message();
}

TEST_F(EngineIntegrationRunLifecycle, StopOfARegisteredJobCancelsRemovesAndUnregisters) {
  JobSpec spec = jobSpec("tracked", spec_test::kTestImage);
  spec.command = {"sh", "-c", kWaitForTerm};
  const std::string id = startedJobContainer(spec);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(networkExists(tenantJobNetworkName(spec.job_id)));
  // The counter is shared because the executor keeps the lambda that raises it. An exact count of
  // 1 is checked later, so a stop that never cancels the run and one that cancels it twice both
  // fail.
  auto cancels = std::make_shared<std::atomic<int>>(0);
  executor_->trackJob(
      spec.job_id, id, false, 0, [cancels] { ++*cancels; }, false);

  auto updates = std::make_shared<Updates>();
  const core::Context ctx = callCtx();
  StatusReporter reporter = recorder(updates);
  auto stopped = core::runBlocking(stopJob(ctx, *executor_, spec.job_id, std::move(reporter)));
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(cancels->load(), 1);
  expectNothingLeft(spec, id);
  auto all = updates->all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].status, "stopped");
  EXPECT_EQ(all[0].container_id, id);

  // A registered job whose container is already gone is stopped all the same.
  const std::string ghost_job = jobId("ghost");
  const std::string ghost_id = "orvane-gone-" + run_id_;
  // This record names a container that never existed and has an empty cancel function. The stop
  // must cope with both, drop the record, and report the container id from the record, since the
  // engine has nothing to offer.
  executor_->trackJob(ghost_job, ghost_id, false, 0, {}, false);
  auto ghost_updates = std::make_shared<Updates>();
  StatusReporter ghost_reporter = recorder(ghost_updates);
  auto ghost = core::runBlocking(stopJob(ctx, *executor_, ghost_job, std::move(ghost_reporter)));
  ASSERT_TRUE(ghost) << ghost.error().message();
  EXPECT_FALSE(executor_->isRunning(ghost_job));
  auto ghost_all = ghost_updates->all();
  ASSERT_EQ(ghost_all.size(), 1u);
  EXPECT_EQ(ghost_all[0].status, "stopped");
  EXPECT_EQ(ghost_all[0].container_id, ghost_id);
}

TEST_F(EngineIntegrationRunLifecycle, CleanupRemovesTheContainerAndItsJobNetwork) {
  JobSpec spec = jobSpec("cleanup", spec_test::kTestImage);
  spec.command = {"sh", "-c", kWaitForTerm};
  const std::string id = startedJobContainer(spec);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(networkExists(tenantJobNetworkName(spec.job_id)));
  const core::Context ctx = callCtx();
  // The call gets no job id, only the container's, yet the job network has to go as well.
  core::runBlocking(cleanupContainer(ctx, *executor_, id));
  expectNothingLeft(spec, id);

  // A failed job's container kept for diagnostics: stopped, unregistered, still there.
  JobSpec kept = jobSpec("preserved", spec_test::kTestImage);
  kept.command = {"sh", "-c", kWaitForTerm};
  const std::string kept_id = startedJobContainer(kept);
  ASSERT_FALSE(kept_id.empty());
  // The job is registered first so that the check after the call means something: isRunning would
  // be false anyway for a job that was never tracked.
  executor_->trackJob(kept.job_id, kept_id, false, 0, {}, false);
  core::runBlocking(preserveFailedContainer(ctx, *executor_, kept_id, kept.job_id));
  EXPECT_FALSE(executor_->isRunning(kept.job_id));
  auto state = containerState(kept_id);
  ASSERT_TRUE(state.has_value());
  EXPECT_FALSE(state->running);
}

TEST_F(EngineIntegrationRunLifecycle, LogTailIsSummarisedOrCutToTheLastLines) {
  const std::string plain = namedContainer(
      "", "", {"sh", "-c", "i=0; while [ $i -lt 300 ]; do echo \"line $i\"; i=$((i+1)); done"});
  const std::string failing = namedContainer(
      "", "", {"sh", "-c", "echo loading; echo 'ValueError: bad weights' >&2; echo bye"});
  ASSERT_FALSE(plain.empty());
  ASSERT_FALSE(failing.empty());
  // Both scripts must have ended before the logs are read. Otherwise the tail could be taken in
  // the middle of the output and begin or end at some other line.
  EXPECT_EQ(waitExit(plain), 0);
  EXPECT_EQ(waitExit(failing), 0);
  const core::Context ctx = callCtx();

  // Nothing explains a failure: the raw tail. Lines <= 0 mean the last 250.
  const std::string all = core::runBlocking(tailContainerLogs(ctx, client_, plain, 0));
  EXPECT_THAT(all, StartsWith("line 50\nline 51\n"));
  EXPECT_THAT(all, ::testing::EndsWith("\nline 299"));
  const std::string ten = core::runBlocking(tailContainerLogs(ctx, client_, plain, 10));
  EXPECT_THAT(ten, StartsWith("line 290\n"));
  EXPECT_THAT(ten, ::testing::EndsWith("line 299"));

  // Standard error counts, and the summary replaces the raw text.
  EXPECT_EQ(core::runBlocking(tailContainerLogs(ctx, client_, failing, 400)),
            "ValueError: bad weights");
  // A log that cannot be read gives an empty text and not an error. Passed to formatExitWithLogs,
  // it simply leaves out the log section, so the exit message still gets through.
  EXPECT_EQ(core::runBlocking(tailContainerLogs(ctx, client_, "orvane-no-such-" + run_id_, 10)),
            "");
}

TEST_F(EngineIntegrationRunLifecycle, JobsRefusedBeforeThePullReportOneFailure) {
  // The reference is well formed and carries a digest, so it gets past the pinning check and the
  // GPU cases fail for the GPU reason. Nothing has to answer at this address, as these jobs end
  // before the pull.
  const std::string pinned = "127.0.0.1:1/orvane-rltest/none@sha256:" + std::string(64, 'a');
  struct Case {
    const char* name;
    JobSpec spec;
    std::string want;
  };
  JobSpec tag_only = jobSpec("tag", spec_test::kTestImage);
  JobSpec gpu = jobSpec("gpu", pinned);
  gpu.use_gpu = true;
  JobSpec gpu_uncounted = jobSpec("gpu0", pinned);
  gpu_uncounted.use_gpu = true;
  gpu_uncounted.gpu_available = true;
  // A GPU that is marked as available is not enough: with a count of 0 the job is refused with the
  // same text as when there is no GPU.
  gpu_uncounted.gpu_count = 0;
  const std::vector<Case> cases = {
      {"tag-only image", tag_only, "container image must be pinned by @sha256 digest"},
      {"GPU job without a GPU", gpu, "GPU workload rejected: no verified GPU is available"},
      {"GPU job without a GPU count", gpu_uncounted,
       "GPU workload rejected: no verified GPU is available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto updates = run(c.spec);
    // Exactly one update means that "pulling" was never reported, so the refusal came before any
    // work on the engine.
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].job_id, c.spec.job_id);
    EXPECT_EQ(updates[0].status, "failed");
    EXPECT_EQ(updates[0].error_message, c.want);
    EXPECT_EQ(updates[0].container_id, "");
    expectNothingLeft(c.spec);
  }
}

TEST_F(EngineIntegrationRunLifecycle, PullFailureIsReportedAfterPulling) {
  std::string image;
  pinnedImage(image);
  // An empty name means that there is no image to run. The test has to return by itself, because a
  // skip or a fatal assertion inside a helper leaves only the helper.
  if (image.empty()) return;
  JobSpec spec =
      jobSpec("nopull", registry_.host() + "/orvane-rltest/missing@sha256:" + std::string(64, '0'));
  auto updates = run(spec);
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].status, "pulling");
  EXPECT_EQ(updates[0].phase_detail, kPhasePulling);
  EXPECT_EQ(updates[1].status, "failed");
  // Only the prefix is compared, since the rest of the text comes from the engine and the
  // registry.
  EXPECT_THAT(updates[1].error_message, StartsWith("pull image: "));
  EXPECT_EQ(updates[1].container_id, "");
  expectNothingLeft(spec);
}

TEST_F(EngineIntegrationRunLifecycle, WebTerminalJobFailsWithoutTerminalSupportAndLeavesNothing) {
  std::string image;
  pinnedImage(image);
  if (image.empty()) return;
  JobSpec spec = jobSpec("devbox", image);
  spec.env = {{"ORVANE_DEVBOX", "1"}};
  auto updates = run(spec);
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].status, "pulling");
  EXPECT_EQ(updates[1].status, "failed");
  EXPECT_THAT(updates[1].error_message, HasSubstr("web terminal"));
  // The image was pulled but no container id is reported: the job is refused between the pull and
  // the creation, so there is no container to remove.
  EXPECT_EQ(updates[1].container_id, "");
  expectNothingLeft(spec);
}

TEST_F(EngineIntegrationRunLifecycle, JobExitingZeroCompletesAndIsRemoved) {
  std::string image;
  pinnedImage(image);
  if (image.empty()) return;
  JobSpec spec = jobSpec("ok", image);
  // The sleep keeps the container alive past the readiness step. A container that ended at once
  // might be gone before "running" could be reported, and the exact list of statuses below would
  // not hold.
  spec.command = {"sh", "-c", "sleep 0.3; echo done"};
  auto updates = run(spec);
  std::vector<std::string> statuses;
  for (const auto& u : updates) statuses.push_back(u.status);
  // This is a fatal assertion because the checks below read updates 0 to 4 by index. "warming"
  // comes twice: first with the container id alone, then with the connection info added.
  ASSERT_THAT(statuses, ElementsAre("pulling", "warming", "warming", "running", "completed"));

  EXPECT_EQ(updates[0].phase_detail, kPhasePulling);
  EXPECT_EQ(updates[0].container_id, "");
  const std::string id = updates[1].container_id;
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(updates[1].phase_detail, kPhaseWarming);
  EXPECT_TRUE(updates[1].connection_info.empty());

  const json::object& conn = updates[2].connection_info;
  EXPECT_EQ(updates[2].container_id, id);
  EXPECT_EQ(updates[2].phase_detail, kPhaseWarming);
  EXPECT_EQ(connString(conn, "job_id"), spec.job_id);
  EXPECT_EQ(connString(conn, "access_mode"), "platform_proxy");
  // The connection info names the job's own network, the same one that expectNothingLeft later
  // looks for and must not find.
  EXPECT_EQ(connString(conn, "_network_mode"), tenantJobNetworkName(spec.job_id));

  EXPECT_EQ(updates[3].container_id, id);
  EXPECT_EQ(updates[3].phase_detail, kPhaseRunning);
  EXPECT_EQ(connString(updates[3].connection_info, "job_id"), spec.job_id);

  EXPECT_EQ(updates[4].container_id, id);
  EXPECT_EQ(updates[4].exit_code, 0);
  EXPECT_EQ(updates[4].error_message, "");
  for (const auto& u : updates) EXPECT_EQ(u.job_id, spec.job_id);
  expectNothingLeft(spec, id);
}

TEST_F(EngineIntegrationRunLifecycle, CheckpointRestoreReplacesTheStartAndRemovesItsFolder) {
  std::string image;
  pinnedImage(image);
  if (image.empty()) return;
  const fs::path dir = folderWithFile(work_dir_ / ("ckpt-" + run_id_));
  ASSERT_FALSE(dir.empty());

  JobSpec spec = jobSpec("restore", image);
  spec.command = {"sh", "-c", "echo done"};
  spec.checkpoint_uri = "s3://checkpoints/" + spec.job_id;
  spec.checkpoint_sha256 = std::string(64, 'a');
  // The folder given here is the one the run must pass on to the restore and delete at the end.
  // The run learns its place from this answer, not from the job id, which is why it can lie in the
  // test's work directory.
  auto restore =
      std::make_shared<FakeRestore>(client_, RestoreSupport::Prepared{dir.string(), "ckpt-1"});
  RunOptions options = runOptions();
  options.restore = restore;
  auto updates = run(spec, options);
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates.back().status, "completed") << updates.back().error_message;
  ASSERT_GE(updates.size(), 3u);
  const std::string id = updates[1].container_id;
  EXPECT_EQ(connString(updates[2].connection_info, "restored_from"), spec.checkpoint_uri);
  EXPECT_THAT(restore->prepared(), ElementsAre(spec.checkpoint_uri + " " + spec.job_id +
                                               " sha256=" + spec.checkpoint_sha256));
  EXPECT_THAT(restore->restored(), ElementsAre(id + " " + dir.string() + " ckpt-1"));
  // The job asks for no GPU, so the step that restores GPU state must not be called.
  EXPECT_EQ(restore->gpuRestores(), 0);
  // The downloaded checkpoint goes when the job ends.
  EXPECT_FALSE(fs::exists(dir));
  expectNothingLeft(spec, id);

  // Another scheme is not restored: the job starts fresh.
  JobSpec fresh = jobSpec("fresh", image);
  fresh.command = {"sh", "-c", "echo done"};
  fresh.checkpoint_uri = "ftp://checkpoints/" + fresh.job_id;
  auto fresh_updates = run(fresh, options);
  ASSERT_FALSE(fresh_updates.empty());
  EXPECT_EQ(fresh_updates.back().status, "completed") << fresh_updates.back().error_message;
  // Both runs share one FakeRestore, because the options hold it by shared pointer. The counts are
  // therefore still those of the first run, which shows that the second never called it.
  EXPECT_EQ(restore->prepared().size(), 1u);
  EXPECT_EQ(restore->restored().size(), 1u);
}

TEST_F(EngineIntegrationRunLifecycle, FailedRestorePreparationIsReportedBeforeCreation) {
  std::string image;
  pinnedImage(image);
  if (image.empty()) return;
  struct Case {
    const char* name;
    std::string uri_prefix;
    bool with_support;
    std::string want;
  };
  // The last case has no restore support at all. Its URI is of a restorable kind, so the job must
  // fail and may not quietly start fresh. Its expected text stops after the prefix, as the reason
  // is not fixed by this test.
  const std::vector<Case> cases = {
      {"object storage", "s3://checkpoints/", true,
       "prepare checkpoint restore: checkpoint not found"},
      {"platform storage", "orvane://checkpoints/", true,
       "prepare checkpoint restore: checkpoint not found"},
      {"no restore support", "https://store.local/", false, "prepare checkpoint restore: "},
  };
  // The counter gives each case its own job id, so containers, networks and scratch folders of one
  // case cannot affect the next.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobSpec spec = jobSpec("noprep" + std::to_string(n++), image);
    spec.checkpoint_uri = c.uri_prefix + spec.job_id;
    const fs::path scratch = folderWithFile(restoreScratch(spec.job_id));
    ASSERT_FALSE(scratch.empty());
    RunOptions options = runOptions();
    if (c.with_support) {
      options.restore = std::make_shared<FakeRestore>(
          client_, core::fail(core::Errc::kNotFound, "checkpoint not found"));
    }
    auto updates = run(spec, options);
    // Two updates, with no "warming" between them, show that the run ended before a container was
    // created.
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[0].status, "pulling");
    EXPECT_EQ(updates[1].status, "failed");
    EXPECT_THAT(updates[1].error_message, StartsWith(c.want));
    EXPECT_EQ(updates[1].container_id, "");
    // The run never removes a folder named after the job: a failed preparation cleans up
    // its own scratch files.
    EXPECT_TRUE(fs::exists(scratch));
    expectNothingLeft(spec);
    std::error_code ec;
    // The scratch path ends in "<job>/restore", so its parent is the folder of this job. The level
    // above is shared with other jobs, hence the plain remove that follows: it fails on a folder
    // that is not empty, and the error is ignored.
    fs::remove_all(scratch.parent_path(), ec);
    fs::remove(scratch.parent_path().parent_path(), ec);  // only when nothing else is in it
  }
}

TEST_F(EngineIntegrationRunLifecycle, FailingJobReportsItsExitCodeAndLogTail) {
  std::string image;
  pinnedImage(image);
  if (image.empty()) return;
  // The script writes a harmless line to standard output and the cause to standard error. The
  // message must contain the second and not the first, which shows that both streams are read and
  // then summarised.
  const std::string script =
      "sleep 0.5; echo loading weights; echo 'ValueError: bad weights' >&2; exit 3";

  JobSpec spec = jobSpec("exit3", image);
  spec.command = {"sh", "-c", script};
  auto updates = run(spec);
  ASSERT_FALSE(updates.empty());
  const auto& last = updates.back();
  EXPECT_EQ(last.status, "failed");
  EXPECT_EQ(last.exit_code, 3);
  EXPECT_THAT(last.error_message,
              StartsWith("container exited with code 3\n--- docker logs (tail) ---\n"
                         "ValueError: bad weights"));
  EXPECT_THAT(last.error_message, Not(HasSubstr("loading weights")));
  ASSERT_FALSE(last.container_id.empty());
  expectNothingLeft(spec, last.container_id);

  // A job with egress keeps its failed container, stopped, for diagnostics.
  JobSpec egress = jobSpec("egress3", image);
  egress.command = {"sh", "-c", script};
  // This variable is the one difference in how the two jobs are set up, so it alone decides
  // whether the failed container is kept or removed.
  egress.env = {{"ORVANE_NEED_EGRESS", "1"}};
  auto egress_updates = run(egress);
  ASSERT_FALSE(egress_updates.empty());
  const auto& egress_last = egress_updates.back();
  EXPECT_EQ(egress_last.status, "failed");
  EXPECT_EQ(egress_last.exit_code, 3);
  EXPECT_THAT(egress_last.error_message, HasSubstr("ValueError: bad weights"));
  EXPECT_FALSE(executor_->isRunning(egress.job_id));
  auto state = containerState(egress_last.container_id);
  ASSERT_TRUE(state.has_value());
  EXPECT_FALSE(state->running);
  // The container had ended by itself before it was put aside, and its exit code is still 3.
  // Keeping it does not overwrite the state that makes it useful.
  EXPECT_EQ(state->exit_code, 3);
}

TEST_F(EngineIntegrationRunLifecycle, MaxRuntimeStopsTheJobWithTheLogTail) {
  std::string image;
  pinnedImage(image);
  if (image.empty()) return;
  JobSpec spec = jobSpec("maxrt", image);
  spec.command = {"sh", "-c", kWaitForTerm};
  // The limit has to be long enough for the job to get to "running", which is checked below, and
  // short enough to end a script that would wait for 100 s.
  spec.max_runtime = 3s;
  auto updates = run(spec);
  ASSERT_FALSE(updates.empty());
  EXPECT_TRUE(std::any_of(updates.begin(), updates.end(),
                          [](const auto& u) { return u.status == "running"; }));
  const auto& last = updates.back();
  EXPECT_EQ(last.status, "failed");
  // The trap ends the script with 143, but the run reports -1: its wait was broken off by the
  // deadline, so no exit code was received. The message names the time limit, followed by the one
  // line the script printed.
  EXPECT_EQ(last.exit_code, -1);
  EXPECT_EQ(last.error_message, "max runtime exceeded\n--- docker logs (tail) ---\nstarted");
  ASSERT_FALSE(last.container_id.empty());
  expectNothingLeft(spec, last.container_id);
}

TEST_F(EngineIntegrationRunLifecycle, ServiceThatNeverAnswersFailsTheReadinessWait) {
  std::string image;
  pinnedImage(image);
  if (image.empty()) return;
  JobSpec spec = jobSpec("noserve", image);
  spec.command = {"sh", "-c", kWaitForTerm};
  // The port is published but the script never listens on it, so no readiness attempt can succeed.
  // The runtime limit of 3 s is then what ends the readiness wait.
  spec.exposed_ports = {{"8000/tcp", ""}};
  spec.max_runtime = 3s;
  auto updates = run(spec);
  ASSERT_GE(updates.size(), 4u);
  std::vector<std::string> statuses;
  for (const auto& u : updates) statuses.push_back(u.status);
  EXPECT_THAT(statuses, Not(::testing::Contains("running")));

  // The first connection info names the published port; progress texts carry it too.
  const json::object& conn = updates[2].connection_info;
  const std::string host_port = connString(conn, "port_8000/tcp");
  ASSERT_FALSE(host_port.empty()) << json::serialize(conn);
  EXPECT_EQ(connString(conn, "service_port"), "8000");
  bool progress_seen = false;
  // The loop covers the updates between the first connection info (index 2) and the final failure.
  // With six updates, for example, it checks 3 and 4.
  for (std::size_t i = 3; i + 1 < updates.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(updates[i].status, "warming");
    // The text is "waiting for the service to be ready (waited so far ...)" and goes on with the
    // elapsed time. That part changes from run to run, so the comparison stops in front of it.
    EXPECT_THAT(updates[i].phase_detail, StartsWith("等待服务就绪（已等待 "));
    EXPECT_EQ(connString(updates[i].connection_info, "port_8000/tcp"), host_port);
    progress_seen = true;
  }
  // Without this flag the test would pass even if the loop above had nothing to check.
  EXPECT_TRUE(progress_seen);

  const auto& last = updates.back();
  EXPECT_EQ(last.status, "failed");
  EXPECT_EQ(last.error_message, "service ready: context deadline exceeded");
  ASSERT_FALSE(last.container_id.empty());
  expectNothingLeft(spec, last.container_id);
  // The relay's registration for the host port must be gone along with the container, since the
  // engine may give the same port to another job later.
  EXPECT_EQ(relay_ports_.registrations(std::stoi(host_port)), 0u);
}

TEST_F(EngineIntegrationRunLifecycle, StopWhileRunningEndsWithStopped) {
  std::string image;
  pinnedImage(image);
  if (image.empty()) return;
  JobSpec spec = jobSpec("stoprun", image);
  spec.command = {"sh", "-c", kWaitForTerm};
  auto updates = std::make_shared<Updates>();
  // The result starts out as a failure, so a stop that never got to run is reported as such and
  // cannot pass for a success.
  auto stop_result =
      std::make_shared<core::Result<void>>(core::fail(core::Errc::kUnknown, "the stop never ran"));
  bool run_done = false;

  // The run and the stop take turns on this one thread, so run_done needs no lock. io.run()
  // returns when both have ended.
  asio::io_context io;
  StatusReporter reporter = recorder(updates);
  RunOptions options = runOptions();
  asio::co_spawn(io,
                 runJob(core::Context().withCancel(), executor_, spec, std::move(reporter),
                        std::move(options)),
                 [&run_done](std::exception_ptr e) { run_done = !e; });
  asio::co_spawn(io, stopOnceRunning(executor_, spec.job_id, updates, stop_result), asio::detached);
  io.run();

  ASSERT_TRUE(run_done);
  ASSERT_TRUE(*stop_result) << stop_result->error().message();
  auto statuses = updates->statuses();
  // The list ends with "stopped". The run, whose container was taken away under it, must add
  // neither "failed" nor "completed" after that or before it.
  EXPECT_THAT(statuses, ElementsAre("pulling", "warming", "warming", "running", "stopped"));
  const auto all = updates->all();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().container_id, all[1].container_id);
  expectNothingLeft(spec, all[1].container_id);
}

// A stop that comes while the run is still pulling cancels the run: nothing is created,
// and "stopped" is the platform's last word.
TEST_F(EngineIntegrationRunLifecycle, StopWhileThePullIsBlockedCancelsTheRun) {
  // A registry that accepts connections and never answers: the pull hangs.
  asio::io_context listener_io;
  asio::ip::tcp::acceptor acceptor(listener_io, {asio::ip::make_address("127.0.0.1"), 0});
  const int port = acceptor.local_endpoint().port();
  // The accepted sockets are kept open here. If they were dropped, their connections would close
  // and the pull would fail instead of hanging.
  std::vector<asio::ip::tcp::socket> held;
  // Each accepted connection asks for the next one. With a single accept the listener would run
  // out of work after the first, and a second connection from the engine would not be taken.
  std::function<void()> accept_next = [&] {
    acceptor.async_accept([&](boost::system::error_code ec, asio::ip::tcp::socket sock) {
      if (ec) return;
      held.push_back(std::move(sock));
      accept_next();
    });
  };
  // The first accept has to be queued before the thread starts, because io_context::run() returns
  // at once when there is nothing to do.
  accept_next();
  std::thread listener([&] { listener_io.run(); });

  JobSpec spec = jobSpec("stoppull", "127.0.0.1:" + std::to_string(port) +
                                         "/orvane-rltest/hang@sha256:" + std::string(64, '1'));
  auto updates = std::make_shared<Updates>();
  const core::Context stop_ctx = core::Context().withCancel();
  bool run_done = false;
  asio::io_context io;
  asio::co_spawn(io, runJob(stop_ctx, executor_, spec, recorder(updates), runOptions()),
                 [&run_done](std::exception_ptr e) { run_done = !e; });
  // The run gets its own thread so that the test thread can watch the updates and cancel while the
  // pull is still blocked.
  std::thread runner([&io] { io.run(); });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!updates->has(client::status::kPulling) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  // This is read before the cancel, so it tells whether the cancel really met a run that was
  // pulling.
  const bool reached_pulling = updates->has(client::status::kPulling);
  // The supervisor's stop: cancel the run, wait for it, then stop the job.
  stop_ctx.cancel();
  runner.join();
  ASSERT_TRUE(reached_pulling);
  ASSERT_TRUE(run_done);
  // The stop needs a new context, as stop_ctx is already cancelled and calls made with it would
  // end at once.
  const core::Context ctx = callCtx();
  auto stopped = core::runBlocking(stopJob(ctx, *executor_, spec.job_id, recorder(updates)));
  ASSERT_TRUE(stopped) << stopped.error().message();
  // The cancelled run must stay silent: a "failed" between the two entries would mean that it had
  // reported the cancel as an error of the job.
  EXPECT_THAT(updates->statuses(), ElementsAre("pulling", "stopped"));
  expectNothingLeft(spec);
  // An accept is still pending and would keep run() going for ever, so the context is stopped
  // before the join.
  listener_io.stop();
  listener.join();
}

// A job this process never started, whose labelled container still runs under another name
// (left by an earlier agent): the stop removes it before "stopped" is reported.
TEST_F(EngineIntegrationRunLifecycle, StopOfAnUntrackedJobRemovesEveryContainerLabelledWithIt) {
  const std::string job = jobId("leftover");
  // The name differs from containerName(job) and the executor has no record of the job, so the
  // label is the only link between the two. The second container carries the label of another job
  // and must survive.
  const std::string stray = namedContainer("orvane-stray-" + run_id_, job, {"sleep", "100"});
  ASSERT_FALSE(stray.empty());
  const std::string other = namedContainer("", jobId("another"), {"sleep", "100"});
  ASSERT_FALSE(other.empty());
  auto updates = std::make_shared<Updates>();
  const core::Context ctx = callCtx();
  auto stopped = core::runBlocking(stopJob(ctx, *executor_, job, recorder(updates)));
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_FALSE(containerState(stray).has_value());
  auto other_state = containerState(other);
  ASSERT_TRUE(other_state.has_value());
  EXPECT_TRUE(other_state->running);
  EXPECT_THAT(updates->statuses(), ElementsAre("stopped"));
}

// Once a stop is under way the run leaves the job's record and container to the stop, so a
// stop that fails at the engine keeps the job tracked (and its GPU allocated) for the next one.
TEST_F(EngineIntegrationRunLifecycle, AStoppedRunLeavesTheRecordToTheStop) {
  std::string image;
  pinnedImage(image);
  if (image.empty()) return;
  JobSpec spec = jobSpec("handover", image);
  spec.command = {"sh", "-c", kWaitForTerm};
  auto updates = std::make_shared<Updates>();
  const core::Context stop_ctx = core::Context().withCancel();
  bool run_done = false;
  asio::io_context io;
  asio::co_spawn(io, runJob(stop_ctx, executor_, spec, recorder(updates), runOptions()),
                 [&run_done](std::exception_ptr e) { run_done = !e; });
  std::thread runner([&io] { io.run(); });
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!updates->has(client::status::kRunning) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  // The value is kept and asserted after the join. A fatal assertion returns from the test, and
  // destroying a std::thread that has not been joined ends the program.
  const bool reached_running = updates->has(client::status::kRunning);
  stop_ctx.cancel();
  runner.join();
  ASSERT_TRUE(reached_running) << ::testing::PrintToString(updates->statuses());
  ASSERT_TRUE(run_done);
  // The run has ended, yet the job is still tracked and its container still runs. Had the run
  // tidied up by itself, a failed stop would have no record left to try again with.
  EXPECT_TRUE(executor_->isRunning(spec.job_id));
  auto state = containerState(containerName(spec.job_id));
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(state->running);

  const core::Context ctx = callCtx();
  auto stopped = core::runBlocking(stopJob(ctx, *executor_, spec.job_id, recorder(updates)));
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(updates->statuses().back(), "stopped");
  expectNothingLeft(spec);
}

// The workspace is walked again right before start and must still be the directory the
// container was created with: a component swapped for a link in between is refused.
TEST_F(EngineIntegrationRunLifecycle, WorkspaceSwappedForALinkBeforeStartIsRefused) {
  const fs::path root = fs::temp_directory_path() / ("orvane-ws-" + run_id_);
  const fs::path ws = root / "job" / "data";
  const fs::path elsewhere = root / "elsewhere";
  std::error_code ec;
  fs::create_directories(ws, ec);
  ASSERT_FALSE(ec) << ec.message();
  // "elsewhere" gets a "data" folder too, so after the swap the path "job/data" still leads to a
  // real directory. The refusal then has to come from noticing the link or the different target,
  // not from a missing path.
  fs::create_directories(elsewhere / "data", ec);
  ASSERT_FALSE(ec) << ec.message();
  // The temporary directory may itself be reached through a link. The canonical path has these
  // resolved, so the unchanged workspace passes the check and a link found later is one that was
  // put there afterwards.
  const std::string real_ws = fs::canonical(ws).string();

  engine::ContainerConfig cfg;
  cfg.image = spec_test::kTestImage;
  cfg.cmd = {"sleep", "100"};
  cfg.labels = labels_;
  engine::CreateContainerRequest req;
  req.config = engine::containerConfigJson(cfg);
  req.host_config["NetworkMode"] = "none";
  // The bind source recorded here is what the later checks compare against. The container is
  // created but never started, which is the moment the recheck is meant for.
  req.host_config["Mounts"] =
      json::array{json::object{{"Type", "bind"}, {"Source", real_ws}, {"Target", "/workspace"}}};
  const core::Context ctx = callCtx();
  auto created = core::runBlocking(client_->containerCreate(ctx, std::move(req)));
  ASSERT_TRUE(created) << created.error().message();

  // The unchanged directory must pass first. Without this, a check that refused everything would
  // satisfy the two cases below.
  auto fine =
      core::runBlocking(recheckWorkspaceBeforeStart(ctx, client_, created->id, real_ws, root));
  EXPECT_TRUE(fine) << fine.error().message();

  // A different valid directory is not the one the container was created with.
  const std::string other = fs::canonical(elsewhere / "data").string();
  auto mismatch =
      core::runBlocking(recheckWorkspaceBeforeStart(ctx, client_, created->id, other, root));
  ASSERT_FALSE(mismatch);
  EXPECT_THAT(mismatch.error().message(), StartsWith("recheck workspace before start: "));

  // "job" becomes a link to "elsewhere": the same path now leads somewhere else.
  fs::rename(root / "job", root / "job-moved", ec);
  ASSERT_FALSE(ec) << ec.message();
  fs::create_directory_symlink(elsewhere, root / "job", ec);
  ASSERT_FALSE(ec) << ec.message();
  auto swapped =
      core::runBlocking(recheckWorkspaceBeforeStart(ctx, client_, created->id, real_ws, root));
  ASSERT_FALSE(swapped);
  EXPECT_THAT(swapped.error().message(), StartsWith("recheck workspace before start: "));

  auto removed = core::runBlocking(client_->containerRemove(ctx, created->id, true, true));
  EXPECT_TRUE(removed) << removed.error().message();
  // remove_all deletes the link itself and does not follow it, so the renamed folder, the link and
  // its target all go as entries of root.
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace agent::docker
