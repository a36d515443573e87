// Copies of cached artifacts into a real container registered as a running job, through the
// engine's archive upload and the executor's shell runner.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/async.hpp"
#include "modelp2p/container_copy.hpp"
#include "p2p_test_support.hpp"
#include "unit/docker/executor_engine_fixture.hpp"

namespace agent::modelp2p {
namespace {

using ::testing::HasSubstr;
using namespace testing;
using namespace std::chrono_literals;

// Shares one container between the copies of a test. SetUp registers it with the executor under
// job_, copy() addresses it by that job, and cat() and exec() look into it directly by container
// ID.
class ContainerCopyEngineTest : public docker::spec_test::ExecutorEngineFixture {
 protected:
  std::string networkTag() const override { return "mcopy"; }

  void SetUp() override {
    ExecutorEngineFixture::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the executor is used.
    if (IsSkipped() || HasFatalFailure()) return;
    job_ = jobId("copy");
    // A plain container on the job network, registered as the job's: the copies only need a
    // running container the executor knows.
    container_ = startHelper(executor_->networkMode(), {"sh", "-c", "sleep 600"});
    // The container only sleeps, for 600 seconds, which is longer than the 120 seconds a single
    // copy is given.
    ASSERT_FALSE(container_.empty());
    executor_->trackJob(
        job_, container_, false, 0, [] {}, false);
  }

  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp, when there may be no executor or job
    // yet. The job is untracked before the base class takes down what it set up.
    if (executor_ && !job_.empty()) executor_->untrackJob(job_);
    ExecutorEngineFixture::TearDown();
  }

  // An empty job means the registered one; another name lets a test address a job the executor
  // does not know.
  core::Result<void> copy(const fs::path& host, const std::string& target,
                          const std::string& format, const std::string& name,
                          const std::string& job = "") {
    return core::runBlocking(copyHostArtifactToContainer(core::Context().withTimeout(120s),
                                                         *executor_, job.empty() ? job_ : job,
                                                         host.string(), target, format, name));
  }

  // The path is passed as an argument of its own, not through a shell, so quotes and $(x) in it
  // need no escaping. A failed read is reported with its output but does not stop the test.
  std::string cat(const std::string& path) {
    auto out = exec(container_, {"cat", path}, 30s);
    EXPECT_EQ(out.exit_code, 0) << out.output;
    return out.output;
  }

  TempDir host_;
  std::string job_;
  std::string container_;
};

TEST_F(ContainerCopyEngineTest, SingleFileIntoQuotedDirectory) {
  writeFile(host_.path() / "artifact.bin", "model weights");
  // The trailing slash makes the target a directory, and the file takes the last part of the name,
  // model.safetensors.
  ASSERT_TRUE(copy(host_.path() / "artifact.bin", "/workspace/it's $(x)/", "single",
                   "org/model.safetensors"));
  EXPECT_EQ(cat("/workspace/it's $(x)/model.safetensors"), "model weights");
  // Default target: the file is /workspace/models itself.
  ASSERT_TRUE(copy(host_.path() / "artifact.bin", "", "single", "org/m"));
  EXPECT_EQ(cat("/workspace/models"), "model weights");
}

TEST_F(ContainerCopyEngineTest, DirectoryTree) {
  writeFile(host_.path() / "tree" / "config.json", "{}");
  writeFile(host_.path() / "tree" / "shards" / "a.bin", "shard a");
  // The source is a directory, so it is copied as a tree even though the format says "single", and
  // the name has no effect. Its contents land directly under the target, without a "tree" level.
  ASSERT_TRUE(copy(host_.path() / "tree", "/workspace/m/", "single", "ignored"));
  EXPECT_EQ(cat("/workspace/m/config.json"), "{}");
  EXPECT_EQ(cat("/workspace/m/shards/a.bin"), "shard a");
}

TEST_F(ContainerCopyEngineTest, ArchiveUnpackedInTheContainer) {
  // A tar.gz made by the host's tar of a small tree.
  writeFile(host_.path() / "src" / "w" / "x.bin", "unpacked in container");
  const std::string tgz = (host_.path() / "model.tar.gz").string();
  // -C makes the member names start at w/, so the file appears as /workspace/arch/w/x.bin and not
  // under its host path.
  const std::string cmd = "tar czf '" + tgz + "' -C '" + (host_.path() / "src").string() + "' w";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  ASSERT_TRUE(copy(tgz, "/workspace/arch", "tar_gz", "m"));
  EXPECT_EQ(cat("/workspace/arch/w/x.bin"), "unpacked in container");
  // The staged archive is removed after a successful extraction.
  EXPECT_NE(exec(container_, {"ls", "/workspace/.orvane-pull/orvane-pull-model.tar.gz"}).exit_code,
            0);
}

TEST_F(ContainerCopyEngineTest, RefusalsBeforeAnyCommand) {
  writeFile(host_.path() / "artifact.bin", "x");
  auto relative = copy(host_.path() / "artifact.bin", "workspace/rel", "single", "m");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message(), "container path must be absolute: \"workspace/rel\"");
  // A nonzero exit from ls shows that the refused copy created nothing.
  EXPECT_NE(exec(container_, {"ls", "/workspace/rel"}).exit_code, 0);
  // The path is valid this time, so the refusal comes from the job lookup.
  auto not_running = copy(host_.path() / "artifact.bin", "/w", "single", "m", "no-such-job");
  ASSERT_FALSE(not_running);
  EXPECT_EQ(not_running.error().message(), "job not running: no-such-job");
  auto missing = copy(host_.path() / "nope", "/w", "single", "m");
  ASSERT_FALSE(missing);
  // Only the start is compared, since the rest of the message depends on the temporary path and
  // the system's error text.
  EXPECT_THAT(missing.error().message(), HasSubstr("stat host artifact: "));
}

}  // namespace
}  // namespace agent::modelp2p
