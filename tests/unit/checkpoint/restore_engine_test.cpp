// Starting a created container from a checkpoint on the real engine. This engine refuses a
// custom checkpoint folder on start, so the checkpoint goes into the engine's own folder for
// the container; the real restore then fails (no CRIU here), the stand-in one starts it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/text.hpp"
#include "unit/checkpoint/engine_fixture.hpp"

namespace agent::checkpoint {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::writeFile;

class CheckpointRestore : public testing::CheckpointEngineFixture {
 protected:
  std::string networkTag() const override { return "ckr"; }

  // A created, not started container and a checkpoint folder for it.
  std::string createdContainer() {
    docker::engine::CreateContainerRequest req;
    boost::json::object config;
    config["Image"] = docker::spec_test::kTestImage;
    config["Cmd"] = boost::json::array{"sleep", "300"};
    boost::json::object labels;
    for (const auto& [k, v] : labels_) labels[k] = v;
    config["Labels"] = std::move(labels);
    req.config = std::move(config);
    req.host_config["NetworkMode"] = "none";
    auto created = core::runBlocking(client_->containerCreate(callCtx(), std::move(req)));
    EXPECT_TRUE(created) << created.error().message();
    return created ? created->id : std::string();
  }

  PreparedRestore checkpointFolder(const std::string& name) {
    const fs::path dir = data_ / "checkpoints/dst/restore";
    writeFile(dir / name / "pstree.img", "tree\n");
    writeFile(dir / name / "pages-1.img", "pages\n");
    return PreparedRestore{dir.string(), name};
  }

  static fs::path engineFolder(const std::string& id, const std::string& name) {
    auto root =
        core::runProcess(core::Context(), {"docker", "info", "--format", "{{.DockerRootDir}}"});
    std::string r = root ? std::string(core::trimSpace(root->stdout_text)) : "/var/lib/docker";
    return fs::path(r) / "containers" / id / "checkpoints" / name;
  }
};

TEST_F(CheckpointRestore, TheRealEngineGetsTheCheckpointInItsOwnFolderAndFailsToRestoreIt) {
  const std::string id = createdContainer();
  ASSERT_FALSE(id.empty());
  auto c = checkpointer(/*stand_ins=*/false);
  auto restored =
      run(c->restoreContainer(core::Context().withTimeout(60s), id, checkpointFolder("cp-src")));
  ASSERT_FALSE(restored);
  // The custom folder was refused and the engine's own folder used: the error is the restore's.
  EXPECT_THAT(restored.error().message(), StartsWith("docker start --checkpoint: exit status 1: "));
  EXPECT_THAT(restored.error().message(), Not(HasSubstr("custom checkpointdir")));
  EXPECT_TRUE(fs::exists(engineFolder(id, "cp-src") / "pstree.img"));
  EXPECT_FALSE(state(id).running);
}

TEST_F(CheckpointRestore, StandInEnginesOldAndNewStartTheContainerFromTheCheckpoint) {
  struct Case {
    std::string mode;
    bool engine_folder;
  };
  for (const Case& k : std::vector<Case>{{"legacy", false}, {"modern", true}}) {
    SCOPED_TRACE(k.mode);
    stand_ins_.setMode("docker-start", k.mode);
    fs::remove(stand_ins_.dir() / "calls.log");
    const std::string id = createdContainer();
    ASSERT_FALSE(id.empty());
    auto c = checkpointer();
    const PreparedRestore cp = checkpointFolder("cp-" + k.mode);
    auto restored = run(c->restoreContainer(core::Context().withTimeout(60s), id, cp));
    ASSERT_TRUE(restored) << restored.error().message();
    EXPECT_TRUE(state(id).running);
    const auto calls = stand_ins_.calls();
    EXPECT_THAT(calls, Contains("docker start --checkpoint " + cp.name + " --checkpoint-dir " +
                                cp.dir + " " + id));
    if (k.engine_folder) {
      EXPECT_THAT(calls, Contains("docker start --checkpoint " + cp.name + " " + id));
      EXPECT_THAT(calls, Contains("restored-from=" + engineFolder(id, cp.name).string()));
    }
  }
}

TEST_F(CheckpointRestore, WithoutTheDockerCliThereIsNoRestoreAndGpuStateIsResumed) {
  stand_ins_.remove("docker");
  CheckpointSettings s = checkpointer()->settings();
  s.tools.search_path = stand_ins_.dir().string();
  Checkpointer c(s, client_, nullptr);
  const std::string id = createdContainer();
  ASSERT_FALSE(id.empty());
  auto restored = run(c.restoreContainer(core::Context(), id, checkpointFolder("cp-x")));
  ASSERT_FALSE(restored);
  EXPECT_THAT(restored.error().message(),
              StartsWith("docker CLI required for checkpoint restore: "));

  ASSERT_TRUE(core::runBlocking(client_->containerStart(callCtx(), id)));
  const int pid = state(id).pid;
  auto gpu = run(c.restoreGpuState(core::Context().withTimeout(30s), id));
  ASSERT_TRUE(gpu) << gpu.error().message();
  EXPECT_THAT(stand_ins_.calls(),
              Contains("cuda-checkpoint --toggle --pid " + std::to_string(pid)));
}

}  // namespace
}  // namespace agent::checkpoint
