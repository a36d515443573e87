// One release check end to end against a scripted release API and a real loopback artifact
// server (the swap's start and the process exit are fakes), and the loop's pacing with a
// fake wait.

#include "update/updater.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>

#include "core/async.hpp"
#include "core/crypto.hpp"
#include "core/version.hpp"
#include "unit/update/test_support.hpp"

namespace agent::update {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LocalServer;
using testing::TempDir;

struct CheckCall {
  std::string channel, platform, version;
};

// Plays back scripted answers and keeps a record of what each request asked for. An empty script
// answers with a kIo error, so a test that expects no request at all needs no setup here.
class FakeReleaseApi : public ReleaseApi {
 public:
  boost::asio::awaitable<core::Result<client::ReleaseCheckResponse>> checkReleaseUpdate(
      core::Context ctx, std::string channel, std::string platform,
      std::string current_version) override {
    calls.push_back({channel, platform, current_version});
    // Taken at the moment of the request, so a test can bound the deadline the caller put on the
    // context.
    deadline_left = ctx.remaining();
    if (answers.empty()) co_return core::fail(core::Errc::kIo, "GET /api/v1/releases/check: down");
    auto a = answers.front();
    // The last answer stays in the queue and repeats: with {none, down, none} the third and every
    // later check get none, and a script of one entry serves any number of checks.
    if (answers.size() > 1) answers.pop_front();
    co_return a;
  }
  std::string serverBaseUrl() const override { return base; }

  // Artifact paths such as "/downloads/agent" are resolved against this base, which is how they
  // reach the loopback server.
  std::string base;
  std::deque<core::Result<client::ReleaseCheckResponse>> answers;
  std::vector<CheckCall> calls;
  std::optional<core::Context::Clock::duration> deadline_left;
};

// Builds an answer offering version 0.2.0. The must flag sets both must_upgrade and the decision
// text, so the two cannot disagree in a test.
client::ReleaseCheckResponse available(std::string artifact_url, std::string checksum,
                                       bool must = false) {
  client::ReleaseCheckResponse r;
  r.update_available = true;
  r.must_upgrade = must;
  r.decision = must ? "force" : "upgrade";
  client::ReleaseInfo info;
  info.version = "0.2.0";
  info.build_number = "20260924";
  info.artifact_url = std::move(artifact_url);
  info.checksum_sha256 = std::move(checksum);
  r.latest = info;
  return r;
}

// Runs single checks with every outward effect replaced by a member: active_ and spawn_result_
// steer the check, while downloads_, spawned_ and exits_ record what it did. Only the download and
// the file swap in the temporary directory are real.
class CheckOnceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first nine characters, "#!/bin/sh", identify the new file in the start record below. The
    // old content, "old agent", is also nine characters long, so either one is recorded whole.
    artifact_ = "#!/bin/sh\necho new agent\n" + std::string(4096, '#');
    local_.server().route(
        "GET", "/downloads/agent",
        [this](core::ServerRequest) -> boost::asio::awaitable<core::ServerResponse> {
          ++downloads_;
          co_return core::ServerResponse{200, {}, artifact_};
        });
    ASSERT_NE(local_.start(), 0);
    api_.base = local_.url("");
    exe_ = dir_.path() / "agent";
    testing::writeFile(exe_, "old agent");
    options_.channel = "beta";
    options_.platform = "linux";
    // The loopback address has to be the allowed domain, or the host check would refuse the local
    // artifact server.
    options_.allowed_domain = "127.0.0.1";
    // Reads active_ at call time, so a test can still change the job count after SetUp.
    options_.active_jobs = [this] { return active_; };
    options_.locate_executable = [this]() -> core::Result<std::filesystem::path> { return exe_; };
    options_.arguments = []() -> core::Result<std::vector<std::string>> {
      return std::vector<std::string>{"-config", "agent.yaml"};
    };
    // Records path, both arguments and the first nine bytes of the file as it is when the start is
    // requested, which shows whether the swap had already happened. The at() calls throw if fewer
    // than two arguments are passed.
    options_.spawn = [this](const std::filesystem::path& p, const std::vector<std::string>& a) {
      spawned_.push_back(p.string() + " " + a.at(0) + " " + a.at(1) + " <" +
                         testing::readFile(p).substr(0, 9) + ">");
      return spawn_result_;
    };
    // Unlike a real exit this returns, so checkOnce runs on and hands its outcome back to the
    // test.
    options_.exit_process = [this](int code) { exits_.push_back(code); };
  }

  core::Result<CheckOutcome> check() {
    return core::runBlocking(checkOnce(core::Context::background(), &api_, &options_));
  }

  TempDir dir_;
  LocalServer local_;
  std::string artifact_;
  // Atomic, so the count stays well defined if the server handles requests on a different thread
  // from the test.
  std::atomic<int> downloads_{0};
  FakeReleaseApi api_;
  UpdaterOptions options_;
  std::filesystem::path exe_;
  int active_ = 0;
  std::vector<std::string> spawned_;
  // Default constructed it means success; only the failing start case puts an error here.
  core::Result<void> spawn_result_;
  std::vector<int> exits_;
};

TEST_F(CheckOnceTest, UpToDateAsksWithVersionChannelAndPlatform) {
  testing::LogCapture logs;
  client::ReleaseCheckResponse none;
  none.decision = "up_to_date";
  api_.answers = {none};
  auto r = check();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, CheckOutcome::kUpToDate);
  ASSERT_EQ(api_.calls.size(), 1u);
  EXPECT_EQ(api_.calls[0].channel, "beta");
  EXPECT_EQ(api_.calls[0].platform, "linux");
  EXPECT_EQ(api_.calls[0].version, core::effectiveVersion());
  ASSERT_TRUE(api_.deadline_left);
  // The two bounds pin the time left to just under 45 s while leaving 15 s of slack for a slow
  // machine.
  EXPECT_LE(*api_.deadline_left, 45s);
  EXPECT_GT(*api_.deadline_left, 30s);
  EXPECT_THAT(logs.all(), HasSubstr("msg=\"agent auto-update up_to_date\" decision=up_to_date"));

  // update_available without a release is up to date as well.
  client::ReleaseCheckResponse odd;
  odd.update_available = true;
  api_.answers = {odd};
  EXPECT_EQ(check().value(), CheckOutcome::kUpToDate);
  EXPECT_EQ(downloads_.load(), 0);
}

// Follows a whole upgrade: fetch, checksum, swap, start, exit. The previous executable has to
// survive as agent.old, and the exit with code 0 comes from the fake.
TEST_F(CheckOnceTest, AnAvailableUpdateIsDownloadedSwappedAndStarted) {
  testing::LogCapture logs;
  api_.answers = {available("/downloads/agent", core::sha256Hex(artifact_))};
  auto r = check();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, CheckOutcome::kRestarting);
  EXPECT_EQ(testing::readFile(exe_), artifact_);
  EXPECT_EQ(testing::readFile(dir_.path() / "agent.old"), "old agent");
  // The exact listing also shows that no agent.new is left after the swap.
  EXPECT_THAT(testing::listDir(dir_.path()), ElementsAre("agent", "agent.old"));
  // The bytes in angle brackets prove the new file was in place before the start; starting first
  // would have recorded "<old agent>".
  EXPECT_THAT(spawned_, ElementsAre(exe_.string() + " -config agent.yaml <#!/bin/sh>"));
  EXPECT_THAT(exits_, ElementsAre(0));
  for (const char* msg : {"agent auto-update available", "agent auto-update downloading",
                          "agent auto-update applying", "agent auto-update restarting"}) {
    EXPECT_TRUE(logs.has(msg)) << msg;
  }
  EXPECT_THAT(logs.all(), HasSubstr("msg=\"agent auto-update applying\" version=0.2.0 path=agent"));
}

// Two active jobs hold back an ordinary upgrade before anything is downloaded, while a forced one
// goes ahead and only logs a warning.
TEST_F(CheckOnceTest, ActiveJobsDeferUnlessTheUpgradeIsForced) {
  active_ = 2;
  {
    testing::LogCapture logs;
    api_.answers = {available("/downloads/agent", core::sha256Hex(artifact_))};
    auto r = check();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, CheckOutcome::kDeferred);
    EXPECT_EQ(downloads_.load(), 0);
    EXPECT_THAT(logs.all(),
                HasSubstr("msg=\"agent auto-update deferred\" reason=active_jobs count=2"));
  }
  {
    testing::LogCapture logs;
    api_.answers = {available("/downloads/agent", core::sha256Hex(artifact_), true)};
    auto r = check();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, CheckOutcome::kRestarting);
    // The counter is not reset between the two blocks, so 1 covers both checks: none from the
    // deferred one, one from the forced one.
    EXPECT_EQ(downloads_.load(), 1);
    EXPECT_THAT(logs.all(), HasSubstr("level=WARN msg=\"agent auto-update forcing despite active "
                                      "jobs\" count=2 version=0.2.0"));
  }
}

// Each row breaks the check at a later stage and gives the exact error text and the number of
// downloads made by then. Whatever the stage, the process must not exit and the old executable
// must be in place afterwards.
TEST_F(CheckOnceTest, FailuresLeaveTheExecutableAndNoDownload) {
  const std::string good = core::sha256Hex(artifact_);
  struct Case {
    std::string name;
    core::Result<client::ReleaseCheckResponse> answer;
    // Result of the fake start; an empty initialiser lets it succeed, so such a row fails only
    // because of its answer.
    core::Result<void> spawn;
    std::string error;
    int downloads;
  };
  std::vector<Case> cases;
  cases.push_back({"release check fails",
                   core::fail(core::Errc::kHttpStatus, "GET /api/v1/releases/check: 500 boom"),
                   {},
                   "GET /api/v1/releases/check: 500 boom",
                   0});
  // A checksum of blanks counts as missing, and the check stops before it contacts the artifact
  // server.
  cases.push_back(
      {"no checksum", available("/downloads/agent", " "), {}, "checksum_sha256 is required", 0});
  cases.push_back({"no artifact url",
                   available("  ", good),
                   {},
                   "resolve artifact url: artifact_url is empty",
                   0});
  cases.push_back(
      {"foreign host",
       available("https://downloads.elsewhere.test/agent", good),
       {},
       "refusing artifact host \"downloads.elsewhere.test\" (Velunor only allows *.127.0.0.1)",
       0});
  // The digest can only be compared once the body has arrived, hence one download. The message
  // gives the computed digest first and the expected one second.
  cases.push_back(
      {"checksum mismatch",
       available("/downloads/agent", core::sha256Hex("other")),
       {},
       "download artifact: checksum mismatch: got " + good + " want " + core::sha256Hex("other"),
       1});
  // The start comes after the swap, so this row is the one that needs a rollback: agent must hold
  // the old content again, with neither agent.old nor agent.new beside it.
  cases.push_back({"start fails", available("/downloads/agent", good),
                   core::fail(core::Errc::kIo, "exec agent: Permission denied"),
                   "apply update: start updated agent: exec agent: Permission denied", 1});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    downloads_ = 0;
    spawned_.clear();
    exits_.clear();
    // Planted anew for each row. A row that fails before the download leaves it untouched, and one
    // that reaches the download must have cleared it away.
    testing::writeFile(dir_.path() / "agent.new", "leftover from a crash");
    api_.answers = {c.answer};
    spawn_result_ = c.spawn;
    auto r = check();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(downloads_.load(), c.downloads);
    EXPECT_TRUE(exits_.empty());
    EXPECT_EQ(testing::readFile(exe_), "old agent");
    std::vector<std::string> want = {"agent"};
    if (c.downloads == 0) want.push_back("agent.new");  // nothing was tried yet
    EXPECT_EQ(testing::listDir(dir_.path()), want);
  }
}

// For kUpToDate the interval is capped at two minutes, so 30min gives 2min and 60s stays 60s; zero
// or a negative interval also gives 2min. The kDeferred and kFailed rows wait 45s whether the
// interval is shorter or longer.
TEST(NextCheckDelay, Pacing) {
  struct Case {
    CheckOutcome outcome;
    std::chrono::nanoseconds interval;
    std::chrono::nanoseconds want;
  };
  for (const Case& c :
       {Case{CheckOutcome::kUpToDate, 30min, 2min}, Case{CheckOutcome::kUpToDate, 60s, 60s},
        Case{CheckOutcome::kUpToDate, 0s, 2min}, Case{CheckOutcome::kUpToDate, -5s, 2min},
        Case{CheckOutcome::kDeferred, 30min, 45s}, Case{CheckOutcome::kDeferred, 10s, 45s},
        Case{CheckOutcome::kFailed, 60s, 45s}}) {
    SCOPED_TRACE(static_cast<int>(c.outcome));
    EXPECT_EQ(nextCheckDelay(c.outcome, c.interval), c.want);
  }
}

// Switch values are compared without surrounding blanks and without regard to case, so " OFF "
// disables updates. Empty, unset or unlisted words such as "disable" leave them on. A blank
// channel falls back to "stable".
TEST(UpdateSwitches, EnvironmentAndChannel) {
  for (const char* v : {"0", "no", "off", "false", " OFF ", "False"}) {
    EXPECT_TRUE(autoUpdateDisabledByEnv(std::string_view(v))) << v;
  }
  for (const char* v : {"1", "", "yes", "disable"}) {
    EXPECT_FALSE(autoUpdateDisabledByEnv(std::string_view(v))) << v;
  }
  EXPECT_FALSE(autoUpdateDisabledByEnv(std::nullopt));
  config::Config cfg;
  cfg.auto_update_channel = "  ";
  EXPECT_EQ(updateChannel(cfg), "stable");
  cfg.auto_update_channel = " beta ";
  EXPECT_EQ(updateChannel(cfg), "beta");
}

// Drives runLoop without real waiting. The loop ends only through the fake wait or because updates
// are disabled; otherwise runBlocking would not return.
class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = core::Context::background().withCancel();
    options_.platform = "linux";
    // The lambda only forwards. The member coroutine keeps its own copy of the duration, and the
    // context reference is not carried into it.
    options_.sleep = [this](const core::Context&, std::chrono::nanoseconds d) {
      return fakeSleep(d);
    };
    options_.exit_process = [](int) {};
  }

  // Grants the first checks_before_cancel_ waits, then cancels the context and reports false. With
  // 3, waits one to three are each followed by a check and the fourth ends the loop, so four waits
  // are recorded for three checks.
  boost::asio::awaitable<bool> fakeSleep(std::chrono::nanoseconds d) {
    waits_.push_back(d);
    if (static_cast<int>(waits_.size()) > checks_before_cancel_) {
      ctx_.cancel();
      co_return false;
    }
    co_return true;
  }

  core::Context ctx_;
  FakeReleaseApi api_;
  UpdaterOptions options_;
  config::Config cfg_;
  std::vector<std::chrono::nanoseconds> waits_;
  int checks_before_cancel_ = 3;
};

TEST_F(LoopTest, FirstCheckAfterFiveSecondsThenPaced) {
  testing::LogCapture logs;
  client::ReleaseCheckResponse none;
  core::Result<client::ReleaseCheckResponse> down =
      core::fail(core::Errc::kIo, "GET /api/v1/releases/check: connection refused");
  api_.answers = {none, down, none};
  cfg_.auto_update_interval = 30min;
  checks_before_cancel_ = 3;
  core::runBlocking(runLoop(ctx_, &api_, &cfg_, &options_));
  // Each wait after the first follows from the answer before it: 5s at the start, 2min after none,
  // 45s after the failure, 2min after the last none.
  EXPECT_THAT(waits_, ElementsAre(5s, 2min, 45s, 2min));
  EXPECT_EQ(api_.calls.size(), 3u);
  EXPECT_THAT(logs.all(), HasSubstr("level=WARN msg=\"agent auto-update check failed\" "
                                    "error=\"GET /api/v1/releases/check: connection refused\""));
}

TEST_F(LoopTest, AShortIntervalIsKept) {
  client::ReleaseCheckResponse none;
  api_.answers = {none};
  cfg_.auto_update_interval = 60s;
  checks_before_cancel_ = 2;
  core::runBlocking(runLoop(ctx_, &api_, &cfg_, &options_));
  // Two granted waits plus the cancelled one make three entries. 60s is below the two-minute cap,
  // so it is used as configured.
  EXPECT_THAT(waits_, ElementsAre(5s, 60s, 60s));
}

// A disabled loop must return before its first wait and its first request. The two rows with
// enabled set to true show that the environment variable is enough by itself.
TEST_F(LoopTest, DisabledByConfigurationOrEnvironment) {
  struct Case {
    bool enabled;
    const char* env;
  };
  for (const Case& c : {Case{false, nullptr}, Case{true, "off"}, Case{true, " 0 "}}) {
    SCOPED_TRACE(c.env ? c.env : "<unset>");
    testing::LogCapture logs;
    // The variable belongs to the whole process, so it is removed after each run to keep it from
    // switching off the loop in later rows or tests.
    if (c.env) ::setenv("ORVANE_AGENT_AUTO_UPDATE", c.env, 1);
    cfg_.auto_update_enabled = c.enabled;
    waits_.clear();
    core::runBlocking(runLoop(ctx_, &api_, &cfg_, &options_));
    ::unsetenv("ORVANE_AGENT_AUTO_UPDATE");
    EXPECT_TRUE(waits_.empty());
    EXPECT_TRUE(api_.calls.empty());
    EXPECT_TRUE(logs.has("agent auto-update disabled"));
  }
}

}  // namespace
}  // namespace agent::update
