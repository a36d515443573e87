// Batch prompt jobs against the real Docker engine, in a job container made the way ordinary
// jobs are made (read-only root, /workspace a managed volume, no python3 in the image).

#include <gtest/gtest.h>
#include <boost/json/array.hpp>

#include "core/async.hpp"
#include "docker/container_create.hpp"
#include "modelp2p/batch.hpp"
#include "unit/docker/executor_engine_fixture.hpp"

namespace agent::modelp2p {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// The executor's shell runner, with progress recorded instead of sent.
class RecordingEnv final : public BatchEnv {
 public:
  // Shell scripts and the running check go to the wrapped environment and so reach the real
  // container; only progress stops here, where the tests can read it back.
  explicit RecordingEnv(std::shared_ptr<docker::Executor> executor)
      : real_(agentBatchEnv(std::move(executor), nullptr)) {}
  bool instanceRunning(const std::string& job_id) override {
    return real_->instanceRunning(job_id);
  }
  boost::asio::awaitable<core::Result<void>> runShell(core::Context ctx, std::string job_id,
                                                      std::string script) override {
    co_return co_await real_->runShell(std::move(ctx), std::move(job_id), std::move(script));
  }
  boost::asio::awaitable<void> reportProgress(const BatchProgress& p) override {
    progress.push_back(p);
    co_return;
  }
  std::vector<BatchProgress> progress;

 private:
  std::shared_ptr<BatchEnv> real_;
};

// Gives each test a running container that the executor knows under instance_, which is the state
// a batch job expects to find.
class BatchEngineTest : public docker::spec_test::ExecutorEngineFixture {
 protected:
  std::string networkTag() const override { return "batch"; }

  void SetUp() override {
    ExecutorEngineFixture::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that call, so without this check
    // the code below would run with no usable engine.
    if (IsSkipped() || HasFatalFailure()) return;
    instance_ = jobId("inst");
    docker::JobSpec spec;
    spec.job_id = instance_;
    spec.image = docker::spec_test::kTestImage;
    // The sleep outlasts the 120 second limit that run() puts on a batch.
    spec.command = {"sh", "-c", "sleep 600"};
    container_ = startedJobContainer(spec);
    ASSERT_FALSE(container_.empty());
    // A batch finds its container through the job id tracked here; an id that was never tracked is
    // refused, as the last test shows.
    executor_->trackJob(
        instance_, container_, false, 0, [] {}, false);
    env_ = std::make_unique<RecordingEnv>(executor_);
  }

  // Runs even when SetUp stopped early, so executor_ and instance_ may be unset. env_ shares the
  // executor and is released before the base class cleans up.
  void TearDown() override {
    if (executor_ && !instance_.empty()) executor_->untrackJob(instance_);
    env_.reset();
    ExecutorEngineFixture::TearDown();
  }

  // The job id names the instance to run in; the batch's own id travels in connection_info and
  // picks the output folder.
  client::Job batchJob(const std::string& batch, json::array prompts) const {
    client::Job j;
    j.id = instance_;
    j.action = "run_batch";
    j.connection_info = json::object{{"batch_job_id", batch},
                                     {"manifest", json::object{{"prompts", std::move(prompts)}}}};
    return j;
  }

  BatchOutcome run(client::Job job) {
    return core::runBlocking(
        runBatchJob(core::Context().withTimeout(120s), core::log::Logger(), *env_, std::move(job)));
  }

  std::string cat(const std::string& path) {
    auto out = exec(container_, {"cat", path}, 30s);
    EXPECT_EQ(out.exit_code, 0) << out.output;
    return out.output;
  }

  std::string instance_;
  std::string container_;
  std::unique_ptr<RecordingEnv> env_;
};

TEST_F(BatchEngineTest, HostilePromptsLandUnchangedAndNoSummaryWithoutPython) {
  std::string long_prompt;
  for (int i = 0; i < 50000; ++i) long_prompt += "'`$\n"[i % 4];
  const std::vector<std::string> texts = {
      "it's \"double\" and 'single'",
      "$HOME $(touch /workspace/pwned) ${PATH}",
      "`touch /workspace/pwned2` back\\slash",
      "first\nsecond\n",
      long_prompt,  // 200 KB: more than one exec argument can hold
  };
  json::array prompts;
  for (const auto& t : texts) prompts.emplace_back(t);
  const BatchOutcome outcome = run(batchJob("b-1", prompts));
  EXPECT_EQ(outcome.status, client::status::kDeployExecDone);
  EXPECT_EQ(outcome.error, "");
  const std::string dir = std::string(kDefaultBatchOutputPrefix) + "/b-1/";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing the whole long prompt; the trace
    // gives the index instead.
    EXPECT_TRUE(cat(dir + promptFileName(i)) == texts[i]);
  }
  // These files would exist if a shell had run the touch commands inside the prompts.
  EXPECT_NE(exec(container_, {"ls", "/workspace/pwned"}).exit_code, 0);
  EXPECT_NE(exec(container_, {"ls", "/workspace/pwned2"}).exit_code, 0);
  // The image has no python3: no summary, and the batch still succeeds.
  EXPECT_NE(exec(container_, {"ls", dir + "manifest.json"}).exit_code, 0);
  // Five prompts give six reports: one per prompt and a closing "completed" one.
  ASSERT_EQ(env_->progress.size(), texts.size() + 1);
  EXPECT_EQ(env_->progress.back(), (BatchProgress{instance_, "b-1", 5, std::nullopt, "completed"}));
}

TEST_F(BatchEngineTest, AFailureOnTheSecondPromptReportsOneDoneOneFailed) {
  // A folder where the second file should go makes its command fail.
  const std::string dir = std::string(kDefaultBatchOutputPrefix) + "/b-2/";
  // Prompts are numbered from 0, so the second one writes 0001.txt. Prompt 0 succeeds, prompt 1
  // fails on the folder, and the batch stops there: the last report is 1 done and 1 failed, and
  // 0002.txt is never made.
  ASSERT_EQ(exec(container_, {"mkdir", "-p", dir + "0001.txt"}).exit_code, 0);
  const BatchOutcome outcome = run(batchJob("b-2", json::array{"one", "two", "three"}));
  EXPECT_EQ(outcome.status, client::status::kDeployExecFailed);
  EXPECT_EQ(outcome.error.rfind("prompt 1: exec exit ", 0), 0u) << outcome.error;
  EXPECT_EQ(env_->progress,
            (std::vector<BatchProgress>{{instance_, "b-2", 1, std::nullopt, "running"},
                                        {instance_, "b-2", 1, 1, "failed"}}));
  EXPECT_EQ(cat(dir + "0000.txt"), "one");
  EXPECT_NE(exec(container_, {"ls", dir + "0002.txt"}).exit_code, 0);
}

TEST_F(BatchEngineTest, AnInstanceThatIsNotRunningHereGetsNothing) {
  client::Job job = batchJob("b-3", json::array{"x"});
  // This id is never tracked, so the batch stops before its first report.
  job.id = jobId("elsewhere");
  const BatchOutcome outcome = run(job);
  EXPECT_EQ(outcome.error, "instance container not running");
  EXPECT_TRUE(env_->progress.empty());
}

}  // namespace
}  // namespace agent::modelp2p
