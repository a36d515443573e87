// Post-start commands and shell scripts against the real Docker engine, in a busybox container
// made for the run (per-run label, removed in TearDown). Skipped (failed under CI=true) when no
// engine answers or the test image is missing.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/thread_pool.hpp>

#include "core/async.hpp"
#include "docker/executor.hpp"
#include "docker/post_start.hpp"
#include "unit/docker/container_engine_support.hpp"

namespace agent::docker {
namespace {

using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs commands through the exec runners in a live container and judges them by the returned
// result and by marker files the commands leave in /tmp. SetUp starts a sleeping container, the
// helpers block on the coroutine runners with a 60 second context, and fileExists looks for the
// markers afterwards. A present marker proves that a step ran; an absent one shows that the run
// stopped before it. The last test goes one level higher and reaches the same container through a
// job registered with an executor.
class EngineIntegrationPostStart : public spec_test::EngineFixture {
 protected:
  void SetUp() override {
    spec_test::EngineFixture::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before a container is requested.
    if (IsSkipped() || HasFatalFailure()) return;
    container_ = startHelper("none", {"sleep", "300"});
    ASSERT_FALSE(container_.empty());
  }

  // Encodes the list into a job spec and runs it from there, so encoding and parsing of the
  // variable are exercised along with the commands.
  core::Result<void> postStart(const std::vector<std::string>& commands, ExecTimings timings = {}) {
    const core::Context ctx = callCtx(60s);
    return core::runBlocking(
        runPostStartCmds(ctx, client_, container_, postStartSpec(commands), timings));
  }

  core::Result<void> shell(const std::string& script, ExecTimings timings = {}) {
    const core::Context ctx = callCtx(60s);
    return core::runBlocking(execShellInContainer(ctx, client_, container_, script, timings));
  }

  // `test -f` exits 0 only for a regular file; any other exit code reads as absent.
  bool fileExists(const std::string& path) {
    return exec(container_, {"test", "-f", path}).exit_code == 0;
  }

  std::string container_;
};

TEST_F(EngineIntegrationPostStart, LargeOutputIsReadToTheEndAndKeptToTheLimit) {
  const core::Context ctx = callCtx(60s);
  std::string exec_id;
  // Calls the capture directly because the post-start runner returns only success or an error,
  // without the byte counts.
  auto capture = core::runBlocking(runExecCapture(
      ctx, client_, container_, "yes | head -c 5000000; echo tail-marker >&2; touch /tmp/finished",
      kPostStartOutputLimit, &exec_id));
  ASSERT_TRUE(capture) << capture.error().message();
  EXPECT_EQ(capture->output.size(), kPostStartOutputLimit);
  // 5000000 + 12 = 5000012: stderr counts too, and so do the bytes read past the limit and not
  // kept.
  EXPECT_EQ(capture->total_bytes, 5000000U + std::string("tail-marker\n").size());
  EXPECT_TRUE(capture->truncated());
  EXPECT_EQ(capture->output.substr(0, 6), "y\ny\ny\n");
  EXPECT_FALSE(exec_id.empty());
  // The command was not cut short by a closed pipe: it ran to its last step.
  EXPECT_TRUE(fileExists("/tmp/finished"));

  // Through the post-start runner the exit code still decides.
  auto ok = postStart({"yes | head -c 2000000; touch /tmp/after-big", "test -f /tmp/after-big"});
  EXPECT_TRUE(ok) << ok.error().message();
  auto failed = postStart({"yes | head -c 2000000; exit 7"});
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), StartsWith("command failed (exit 7): y y y"));
  std::string want_output;
  // Line feeds became spaces, so 200 times "y " fills the 400 bytes an error may quote; the last
  // kept byte is a space.
  for (int i = 0; i < 200; ++i) want_output += "y ";
  EXPECT_EQ(failed.error().message(), "command failed (exit 7): " + want_output + "…");
}

TEST_F(EngineIntegrationPostStart, FirstFailingCommandStopsTheRun) {
  auto failed = postStart(
      {"  ", "touch /tmp/first", "echo partial; echo oops >&2; exit 3", "touch /tmp/never"});
  ASSERT_FALSE(failed);
  // stdout and stderr travel as separate streams; their relative order is not defined.
  EXPECT_THAT(failed.error().message(), AnyOf(Eq("command failed (exit 3): partial oops"),
                                              Eq("command failed (exit 3): oops partial")));
  EXPECT_TRUE(fileExists("/tmp/first"));  // the blank first entry was skipped, not fatal
  EXPECT_FALSE(fileExists("/tmp/never"));

  // A malformed list runs nothing.
  JobSpec bad;
  // Set by hand, since postStartSpec would have turned the command into a valid JSON array.
  bad.env["ORVANE_POST_START_CMDS"] = "touch /tmp/bad";
  const core::Context ctx = callCtx();
  auto parsed = core::runBlocking(runPostStartCmds(ctx, client_, container_, bad));
  ASSERT_FALSE(parsed);
  EXPECT_THAT(parsed.error().message(), StartsWith("parse ORVANE_POST_START_CMDS: "));
  EXPECT_FALSE(fileExists("/tmp/bad"));

  // An unknown container fails at exec creation.
  auto missing = core::runBlocking(
      runPostStartCmds(ctx, client_, "no-such-container-" + run_id_, postStartSpec({"true"})));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), StartsWith("exec create: "));
  EXPECT_EQ(missing.error().code(), core::Errc::kNotFound);
}

TEST_F(EngineIntegrationPostStart, ShellScriptResults) {
  struct Case {
    std::string script;
    std::string want_error;  // empty: success
  };
  // The printf row emits real carriage returns and line feeds, which must come back as single
  // spaces. A silent failure ends after the code, without a colon.
  const std::vector<Case> cases = {
      {"echo fine", ""},
      {"printf 'line one\\r\\nline two\\r\\n'; exit 2", "exec exit 2: line one line two"},
      {"exit 5", "exec exit 5"},
      {"echo to-stderr >&2; exit 1", "exec exit 1: to-stderr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto got = shell(c.script);
    if (c.want_error.empty()) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want_error);
    }
  }
  // Only the first 8192 bytes are kept; the message carries 400 bytes of them.
  auto chatty = shell("yes abcdefgh | head -c 100000; exit 9");
  ASSERT_FALSE(chatty);
  EXPECT_THAT(chatty.error().message(), StartsWith("exec exit 9: abcdefgh abcdefgh"));
  EXPECT_THAT(chatty.error().message(), ::testing::EndsWith("…"));
  // 13 + 400 + 3 = 416 bytes: the ellipsis is one character but three bytes in UTF-8.
  EXPECT_EQ(chatty.error().message().size(),
            std::string("exec exit 9: ").size() + 400 + std::string("…").size());
}

TEST_F(EngineIntegrationPostStart, ShellScriptTimeOut) {
  ExecTimings quick;
  // The script sleeps far longer than this limit, and the short interval allows several
  // inspections before the limit passes. The message repeats the configured limit.
  quick.shell_timeout = 300ms;
  quick.shell_inspect_interval = 50ms;
  auto got = shell("sleep 5", quick);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "exec timeout after 300ms");
  EXPECT_EQ(got.error().code(), core::Errc::kDeadlineExceeded);
}

TEST_F(EngineIntegrationPostStart, ExecutorOperations) {
  // The executor options hold a plain pointer to this pool, so it is declared first and thereby
  // destroyed after the executor.
  boost::asio::thread_pool pool{1};
  ExecutorOptions o;
  o.blocking = &pool;
  o.managed_network = "it-" + run_id_ + "-net";
  o.managed_network_labels = labels_;
  auto created = core::runBlocking(Executor::create(std::move(o), client_));
  ASSERT_TRUE(created) << created.error().message();
  auto executor = *created;
  const core::Context ctx = callCtx();

  const std::string job = jobId("exec");
  std::vector<std::string> trivial = {"true"};
  // Neither operation may run for a job the registry does not hold. The two refusals are worded
  // differently, so both texts are pinned.
  auto unregistered = core::runBlocking(execPostStartCmds(ctx, *executor, job, std::move(trivial)));
  ASSERT_FALSE(unregistered);
  EXPECT_EQ(unregistered.error().message(), "job " + job + " not running");
  auto unregistered_shell = core::runBlocking(execShellInRunningJob(ctx, *executor, job, "true"));
  ASSERT_FALSE(unregistered_shell);
  EXPECT_EQ(unregistered_shell.error().message(), "job not running: " + job);

  executor->trackJob(job, container_, false, 0, {}, false);
  // A refused command stops the whole list before anything runs.
  std::vector<std::string> refused = {"touch /tmp/screened", "curl http://127.0.0.1/x"};
  // The touch would pass on its own; the missing file proves that the whole list is screened
  // before the first command starts.
  auto screened = core::runBlocking(execPostStartCmds(ctx, *executor, job, std::move(refused)));
  ASSERT_FALSE(screened);
  EXPECT_EQ(screened.error().message(), "command contains blocked pattern: \"curl \"");
  EXPECT_FALSE(fileExists("/tmp/screened"));

  // Here "curl" is followed by a semicolon, not a space, so the pattern does not match. The exit
  // code is that of touch, so the run succeeds even where apt-get does not exist.
  std::vector<std::string> allowed = {"apt-get install -y curl; touch /tmp/platform-ran"};
  auto ran = core::runBlocking(execPostStartCmds(ctx, *executor, job, std::move(allowed)));
  EXPECT_TRUE(ran) << ran.error().message();
  EXPECT_TRUE(fileExists("/tmp/platform-ran"));

  auto script = core::runBlocking(execShellInRunningJob(ctx, *executor, job, "echo no; exit 6"));
  ASSERT_FALSE(script);
  EXPECT_EQ(script.error().message(), "exec exit 6: no");
  executor->untrackJob(job);
}

}  // namespace
}  // namespace agent::docker
