// Export of running containers on the real engine: the real dumpers fail here (this kernel
// cannot run CRIU), the stand-ins succeed; the job keeps running either way.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "checkpoint/bundle.hpp"
#include "checkpoint/capability.hpp"
#include "checkpoint/uri.hpp"
#include "unit/checkpoint/engine_fixture.hpp"

namespace agent::checkpoint {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::readFile;
using ::testing::StartsWith;

// Adds the two steps that the tests below repeat: an export with a time limit whose offer is ended
// at teardown, and a look at the container afterwards. Checkpointers are built inside the tests,
// so a test can pick its own search path.
class CheckpointExport : public testing::CheckpointEngineFixture {
 protected:
  std::string networkTag() const override { return "ckx"; }

  // Blocks the test thread until the coroutine has finished on the fixture's io_context thread, so
  // calling it from that thread would deadlock. Keeping the stop function lets TearDown end the
  // offer before it waits for the task group to go idle.
  core::Result<ExportResult> exportJob(Checkpointer& c, const std::string& job, bool direct,
                                       bool snapshot) {
    auto r = run(c.exportJob(core::Context().withTimeout(60s), *executor_, job, direct, snapshot));
    if (r) keepStop(r->stop);
    return r;
  }

  // Both flags are needed, since Docker still reports a paused container as running. The state is
  // inspected anew on every call.
  void expectRunningUnpaused(const std::string& id) {
    auto s = state(id);
    EXPECT_TRUE(s.running);
    EXPECT_FALSE(s.paused);
  }
};

TEST_F(CheckpointExport, TheRealDumpersFailAndTheJobRunsOnUnpaused) {
  const std::string job = jobId("real");
  const std::string id = trackedJob(job);
  ASSERT_FALSE(id.empty());
  auto c = checkpointer(/*stand_ins=*/false);
  auto exported = exportJob(*c, job, true, true);
  ASSERT_FALSE(exported);
  // The engine's checkpoint fails (CRIU cannot run here); then criu itself is either missing
  // or fails the same way.
  const std::string& msg = exported.error().message();
  EXPECT_TRUE(msg == "neither docker checkpoint nor criu available" ||
              msg.starts_with("criu dump: "))
      << msg;
  expectRunningUnpaused(id);
  // A failed dump must not leave an archive that could pass for a finished bundle.
  EXPECT_FALSE(fs::exists(data_ / ("checkpoints/" + job + "/bundle.tar.gz")));
}

TEST_F(CheckpointExport, AStandInDockerDumpIsBundledAndOfferedWhileTheJobRunsOn) {
  struct Case {
    std::string what;
    bool snapshot;
  };
  // The two cases differ in one flag of the dump command, and the container has to be running
  // afterwards in both.
  for (const Case& k : std::vector<Case>{{"snapshot", true}, {"migrate", false}}) {
    SCOPED_TRACE(k.what);
    const std::string job = jobId(k.what);
    const std::string id = trackedJob(job);
    ASSERT_FALSE(id.empty());
    auto c = checkpointer();
    auto exported = exportJob(*c, job, true, k.snapshot);
    ASSERT_TRUE(exported) << exported.error().message();
    expectRunningUnpaused(id);

    const fs::path dir = data_ / ("checkpoints/" + job);
    // Owner access only, because a process dump contains the memory of the job.
    EXPECT_EQ(testing::fileMode(dir), 0700u);
    // The blank belongs to the optional flag, so the joined command has single blanks with or
    // without it: "<dir> --leave-running <id>" or "<dir> <id>".
    const std::string leave = k.snapshot ? " --leave-running" : "";
    EXPECT_THAT(stand_ins_.calls(), Contains("docker checkpoint create --checkpoint-dir " +
                                             dir.string() + leave + " " + id + " cp-" + job));
    // The dump ran while the container was paused.
    EXPECT_THAT(stand_ins_.calls(), Contains("paused=true"));
    EXPECT_TRUE(exported->direct);
    EXPECT_EQ(exported->checkpoint, "cp-" + job);
    EXPECT_THAT(exported->uri, StartsWith("direct://http:%2F%2F127.0.0.1:"));
    // fileSha256 returns a Result, so the reported digest is wrapped in one too. The comparison
    // then fails on an unreadable bundle as well as on a wrong digest.
    EXPECT_EQ(fileSha256(dir / "bundle.tar.gz"), core::Result<std::string>(exported->sha256_hex));

    // The offer is live and registered with the relay; it serves the bundle.
    testing::TempDir got;
    auto downloaded = core::runBlocking(
        downloadDirect(core::Context().withTimeout(30s), exported->uri, (got / "b").string()));
    ASSERT_TRUE(downloaded) << downloaded.error().message();
    // The archive is unpacked next to the downloaded file "b". Its top level is the checkpoint's
    // own folder, which is why the image is looked up under "cp-" plus the job ID.
    ASSERT_TRUE(extractBundle(got / "b", got.path()));
    EXPECT_EQ(readFile(got / ("cp-" + job + "/pstree.img")), "tree\n");
  }
}

TEST_F(CheckpointExport, CriuIsTheFallbackAndItsFailureIsKeptInDumpLog) {
  stand_ins_.setMode("docker", "fail");
  const std::string job = jobId("criu");
  const std::string id = trackedJob(job);
  ASSERT_FALSE(id.empty());
  auto c = checkpointer();
  // The criu command names the process by its host PID. The value stays valid for the whole test
  // because the same container keeps running.
  const int pid = state(id).pid;
  auto exported = exportJob(*c, job, true, true);
  ASSERT_TRUE(exported) << exported.error().message();
  const fs::path dir = data_ / ("checkpoints/" + job);
  EXPECT_THAT(stand_ins_.calls(),
              Contains("criu dump -t " + std::to_string(pid) + " -D " + dir.string() +
                       " --shell-job --tcp-established --leave-running"));
  EXPECT_EQ(exported->checkpoint, "cp-" + job);
  expectRunningUnpaused(id);

  stand_ins_.setMode("criu", "fail");
  exported = exportJob(*c, job, true, false);
  ASSERT_FALSE(exported);
  // The message combines the failed step, the exit status and the line with the cause; the log in
  // the job's folder keeps the output for a closer look.
  EXPECT_EQ(
      exported.error().message(),
      "criu dump: exit status 1: Error (criu/vdso.c:381): vdso: Unexpected rt vDSO area bounds");
  EXPECT_THAT(readFile(dir / "dump.log"), HasSubstr("vDSO"));
  expectRunningUnpaused(id);

  // Neither program on the search path at all.
  stand_ins_.remove("criu");
  stand_ins_.remove("docker");
  // Copying the settings keeps the data folder, thread pool, task group and port registration, so
  // the search path is the only difference from the earlier Checkpointer.
  CheckpointSettings s = c->settings();
  s.tools.search_path = stand_ins_.dir().string();
  Checkpointer bare(s, client_, nullptr);
  exported = exportJob(bare, job, true, false);
  ASSERT_FALSE(exported);
  EXPECT_EQ(exported.error().message(), "neither docker checkpoint nor criu available");
  expectRunningUnpaused(id);
}

TEST_F(CheckpointExport, GpuStateIsSuspendedBeforeTheDumpAndResumedAfterIt) {
  struct Case {
    std::string mode;
    std::vector<std::string> cuda_calls;  // {P} stands for the PID
    bool exports;
  };
  // "docker" marks where the dump falls between the GPU calls. When the toggle fails, the explicit
  // checkpoint action is tried; resuming goes the same way, toggle first and then restore. If both
  // suspend calls fail, no resume call may follow the dump.
  const std::vector<Case> cases = {
      {"ok",
       {"cuda-checkpoint --toggle --pid {P}", "docker", "cuda-checkpoint --toggle --pid {P}"},
       true},
      {"toggle-fails",
       {"cuda-checkpoint --toggle --pid {P}", "cuda-checkpoint --action checkpoint --pid {P}",
        "docker", "cuda-checkpoint --toggle --pid {P}",
        "cuda-checkpoint --action restore --pid {P}"},
       true},
      // Failing GPU suspension is logged; the export goes on (and nothing is resumed).
      {"fail",
       {"cuda-checkpoint --toggle --pid {P}", "cuda-checkpoint --action checkpoint --pid {P}",
        "docker"},
       true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.mode);
    stand_ins_.setMode("cuda", k.mode);
    // The log is shared by the cases of this loop, so old calls would end up in the next order.
    // Removing a file that does not exist is no error.
    fs::remove(stand_ins_.dir() / "calls.log");
    const std::string job = jobId("gpu-" + k.mode);
    const std::string id = trackedJob(job, /*use_gpu=*/true);
    ASSERT_FALSE(id.empty());
    const std::string pid = std::to_string(state(id).pid);
    auto c = checkpointer();
    auto exported = exportJob(*c, job, true, true);
    EXPECT_EQ(exported.has_value(), k.exports);
    std::vector<std::string> order;
    // The docker line contains a folder and a container ID, so it is reduced to one word. Other
    // logged lines, such as "paused=true", are left out.
    for (const auto& call : stand_ins_.calls()) {
      if (call.starts_with("cuda-checkpoint")) order.push_back(call);
      if (call.starts_with("docker checkpoint")) order.push_back("docker");
    }
    std::vector<std::string> want;
    // The copy lets the marker be replaced without touching the table. With PID 4711, "--pid {P}"
    // becomes "--pid 4711"; "docker" has no marker and passes unchanged.
    for (std::string w : k.cuda_calls) {
      if (auto at = w.find("{P}"); at != std::string::npos) w.replace(at, 3, pid);
      want.push_back(w);
    }
    // Comparing whole lists catches a missing, extra or misplaced call, which separate Contains
    // checks would not.
    EXPECT_EQ(order, want);
    expectRunningUnpaused(id);
  }
}

TEST_F(CheckpointExport, JobsThatAreNotRunningAreRefusedBeforeAnythingHappens) {
  auto c = checkpointer();
  auto exported = exportJob(*c, "not-here", true, true);
  ASSERT_FALSE(exported);
  EXPECT_EQ(exported.error().message(), "job not-here not running");
  // The refusal has to come before the job's folder is created.
  EXPECT_FALSE(fs::exists(data_ / "checkpoints/not-here"));

  // A registered job whose container never started has no process to dump.
  docker::engine::CreateContainerRequest req;
  boost::json::object config;
  config["Image"] = docker::spec_test::kTestImage;
  config["Cmd"] = boost::json::array{"sleep", "300"};
  boost::json::object labels;
  for (const auto& [k, v] : labels_) labels[k] = v;
  config["Labels"] = std::move(labels);
  req.config = std::move(config);
  req.host_config["NetworkMode"] = "none";
  // The container is created but not started, so the engine knows it and has no process for it.
  auto created = core::runBlocking(client_->containerCreate(callCtx(), std::move(req)));
  ASSERT_TRUE(created) << created.error().message();
  const std::string job = jobId("created");
  // Registering the container gets the export past the "not running" refusal, so the next error
  // comes from the PID check.
  executor_->trackJob(job, created->id, false, 0, {}, false);
  exported = exportJob(*c, job, true, true);
  ASSERT_FALSE(exported);
  EXPECT_EQ(exported.error().message(), "container has no running PID");
  EXPECT_THAT(stand_ins_.calls(), ::testing::IsEmpty());
}

TEST_F(CheckpointExport, ANewerOfferOfTheSameJobEndsTheOlderOne) {
  const std::string job = jobId("twice");
  ASSERT_FALSE(trackedJob(job).empty());
  auto c = checkpointer();
  auto first = exportJob(*c, job, true, true);
  ASSERT_TRUE(first) << first.error().message();
  auto url = resolveUrl(first->uri);
  ASSERT_TRUE(url);
  const int port = std::stoi(url->substr(url->find(':', 7) + 1));
  EXPECT_EQ(relay_ports_.registrations(port), 1u);
  auto second = exportJob(*c, job, true, true);
  ASSERT_TRUE(second) << second.error().message();
  // The older offer must be gone by the time the second export returns, as nothing waits here. Its
  // stop function is still kept and runs again at teardown, so stopping an ended offer has to be
  // harmless.
  EXPECT_EQ(relay_ports_.registrations(port), 0u);
  EXPECT_NE(first->uri, second->uri);
}

// The heartbeat's answer: an experimental engine and a working `criu check`. This machine's
// engine runs with experimental features, and CRIU cannot run here.
TEST_F(CheckpointExport, CheckpointCapabilityFollowsTheEngineAndCriuCheck) {
  auto ping = core::runBlocking(client_->ping(callCtx()));
  ASSERT_TRUE(ping) << ping.error().message();
  ToolSettings stand_in{stand_ins_.searchPath()};
  const bool with_stand_in = run(probeCheckpointCapable(callCtx(), client_, stand_in, pool_));
  // The expected value is taken from the engine's own ping, so the test also holds on an engine
  // without experimental features.
  EXPECT_EQ(with_stand_in, ping->experimental);
  // The getter takes no arguments and gives the answer of the latest probe, so it has to be read
  // before the next one runs.
  EXPECT_EQ(checkpointCapable(), with_stand_in);
  EXPECT_THAT(stand_ins_.calls(), Contains("criu check"));

  stand_ins_.setMode("criu", "fail");
  // A failing check must also replace the earlier answer, or a stale yes would remain.
  EXPECT_FALSE(run(probeCheckpointCapable(callCtx(), client_, stand_in, pool_)));
  EXPECT_FALSE(checkpointCapable());
  // The real tools of this machine.
  EXPECT_FALSE(run(probeCheckpointCapable(callCtx(), client_, ToolSettings{}, pool_)));
}

}  // namespace
}  // namespace agent::checkpoint
