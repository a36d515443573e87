// The job supervisor: in-flight keys, the poll back-off, the job table, the one status door,
// and poll cycles against a scripted platform with recorded actions.

#include "jobs/poller.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "client/client.hpp"
#include "core/async.hpp"
#include "core/log.hpp"
#include "jobs/job_action.hpp"
#include "jobs/job_reporter.hpp"
#include "jobs/job_table.hpp"
#include "unit/client/fake_platform.hpp"
#include "unit/config/test_support.hpp"

namespace agent::jobs {
namespace {

namespace json = boost::json;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using config::testing::ScopedEnv;

// The ID is fixed, so a key ending in job-1 shows that the job's own ID went into it. Fields not
// set here keep their defaults, and a case adds just the ones whose effect it checks.
client::Job job(std::string action) {
  client::Job j;
  j.id = "job-1";
  j.action = std::move(action);
  return j;
}

// Compares the whole key, prefix included, since two jobs with equal keys compete for one claim in
// the job table. nullopt is an answer of its own: the job has no key.
TEST(JobSupervisorKeys, EveryActionHasItsKey) {
  struct Case {
    const char* name;
    client::Job job;
    std::optional<std::string> want;
  };
  std::vector<Case> cases;
  cases.push_back({"run", job("run"), "job-1"});
  cases.push_back({"migrate_export", job("migrate_export"), "migrate_job-1"});
  cases.push_back({"checkpoint_snapshot", job("checkpoint_snapshot"), "ckpt_job-1"});
  {
    // The batch ID takes the place of the job ID, so a second job for batch-7 would get the same
    // key whatever its own ID.
    client::Job j = job("run_batch");
    j.connection_info = json::parse(R"({"batch_job_id": "batch-7"})").as_object();
    cases.push_back({"run_batch with its batch ID", j, "run_batch_batch-7"});
  }
  cases.push_back({"run_batch without a batch ID", job("run_batch"), "run_batch_job-1"});
  {
    // The number 7 is not turned into the text "7": the key falls back to the job ID, as if the
    // field were absent.
    client::Job j = job("run_batch");
    j.connection_info = json::parse(R"({"batch_job_id": 7})").as_object();
    cases.push_back({"run_batch with a batch ID that is not text", j, "run_batch_job-1"});
  }
  {
    // With a pull ID, a deployment and a node all set, the pull ID wins.
    client::Job j = job("pull_model");
    j.pull_id = "pull-3";
    j.deploy_job_id = "dep-1";
    j.node_id = "node-2";
    cases.push_back({"pull_model with a pull ID", j, "pull_model_pull-3"});
  }
  {
    // Without a pull ID the key takes the deploy_exec_ form that exec_cmds has too, so a pull and
    // a command run of one deployment on one node share a key.
    client::Job j = job("pull_model");
    j.deploy_job_id = "dep-1";
    j.node_id = "node-2";
    cases.push_back({"pull_model of a deployment", j, "deploy_exec_dep-1_node-2"});
  }
  {
    // The deployment form needs more than the node; with the deployment missing, the job ID is
    // used.
    client::Job j = job("pull_model");
    j.node_id = "node-2";
    cases.push_back({"pull_model with a node but no deployment", j, "pull_model_job-1"});
  }
  cases.push_back({"pull_model with neither", job("pull_model"), "pull_model_job-1"});
  {
    // An artifact makes exec_cmds follow the pull_model order, in which the pull ID comes before
    // deployment and node.
    client::Job j = job("exec_cmds");
    j.artifact_id = "art-9";
    j.pull_id = "pull-3";
    j.deploy_job_id = "dep-1";
    j.node_id = "node-2";
    cases.push_back({"exec_cmds with an artifact and a pull ID", j, "pull_model_pull-3"});
  }
  {
    client::Job j = job("exec_cmds");
    j.connection_info = json::parse(R"({"artifact_id": "art-9"})").as_object();
    j.deploy_job_id = "dep-1";
    j.node_id = "node-2";
    cases.push_back(
        {"exec_cmds with an artifact in its connection info", j, "deploy_exec_dep-1_node-2"});
  }
  {
    // The artifact alone moves the job to the pull_model_ prefix, and its ID is not part of the
    // key. Compare the case without anything below, which stays at deploy_exec_.
    client::Job j = job("exec_cmds");
    j.artifact_id = "art-9";
    cases.push_back({"exec_cmds with an artifact only", j, "pull_model_job-1"});
  }
  {
    // Same fields as the first exec_cmds case except the artifact: now the pull ID is ignored and
    // deployment and node decide.
    client::Job j = job("exec_cmds");
    j.pull_id = "pull-3";
    j.deploy_job_id = "dep-1";
    j.node_id = "node-2";
    cases.push_back({"exec_cmds without an artifact", j, "deploy_exec_dep-1_node-2"});
  }
  // Empty deployment and node still leave their separator, hence the two underscores at the end.
  // The job ID does not appear in this key.
  cases.push_back({"exec_cmds without anything", job("exec_cmds"), "deploy_exec__"});
  // A stop has no key, so the claim held by the run it is meant to end cannot block it.
  cases.push_back({"stop", job("stop"), std::nullopt});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(inFlightKey(c.job), c.want);
  }
}

TEST(JobSupervisorBackoff, StartsAtTheIntervalDoublesAndStopsAtFiveMinutes) {
  // Each result is fed back as the previous delay, as after a row of failed polls. Zero stands for
  // no failure yet and gives the interval itself; then 30s doubles to 60, 120 and 240, and 480 is
  // cut to 300. The last two rounds show that it stays there.
  std::vector<std::chrono::nanoseconds> seen;
  std::chrono::nanoseconds backoff{0};
  for (int i = 0; i < 7; ++i) {
    backoff = nextPollBackoff(backoff, 30s);
    seen.push_back(backoff);
  }
  EXPECT_THAT(seen, ::testing::ElementsAre(30s, 60s, 120s, 240s, 300s, 300s, 300s));

  EXPECT_EQ(nextPollBackoff(0ns, 10s), 10s);
  EXPECT_EQ(nextPollBackoff(7s, 10s), 14s);  // doubling ignores the interval once running
  // The cap holds for the first delay too, even when the interval is longer than the cap.
  EXPECT_EQ(nextPollBackoff(0ns, 10min), 300s);
  // 299s doubled is 598s, so the cap applies after the doubling.
  EXPECT_EQ(nextPollBackoff(299s, 10s), 300s);
}

TEST(JobTable, ClaimsAreTakenOnceAndAStopCancelsEveryActionOfItsJob) {
  JobTable table;
  int cancelled_run = 0;
  int cancelled_exec = 0;
  EXPECT_TRUE(table.tryClaim("job-1", "job-1", [&] { ++cancelled_run; }));
  // A refused claim must not leave its cancel function behind: if it did, the stop below would add
  // 100 to cancelled_run.
  EXPECT_FALSE(table.tryClaim("job-1", "job-1", [&] { cancelled_run += 100; }));
  // A second key of the same job. cancelJob looks claims up by job and not by key, so it has to
  // find both.
  EXPECT_TRUE(table.tryClaim("deploy_exec_d_n", "job-1", [&] { ++cancelled_exec; }));
  // The cancel function may be left out. This claim belongs to another job and must survive the
  // stop and the releases below.
  EXPECT_TRUE(table.tryClaim("job-2", "job-2"));
  EXPECT_EQ(table.claimedCount(), 3u);

  auto keys = table.cancelJob("job-1");
  EXPECT_THAT(keys, ::testing::UnorderedElementsAre("job-1", "deploy_exec_d_n"));
  EXPECT_EQ(cancelled_run, 1);
  EXPECT_EQ(cancelled_exec, 1);
  // Cancelling does not release: the actions give their keys back when they end.
  EXPECT_TRUE(table.claimed("job-1"));
  EXPECT_TRUE(table.cancelJob("nobody").empty());

  // waitReleased: false while a key stays claimed, true once the holder gives it back.
  EXPECT_FALSE(core::runBlocking(table.waitReleased({"job-1"}, 30ms)));
  // The release comes from another thread because runBlocking holds this one. The short sleep lets
  // the wait begin while the keys are still claimed, so that it has something to wait for.
  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    table.release("job-1");
    table.release("deploy_exec_d_n");
  });
  EXPECT_TRUE(core::runBlocking(table.waitReleased(keys, 5s)));
  releaser.join();
  // What is left is the claim of job-2.
  EXPECT_EQ(table.claimedCount(), 1u);
}

TEST(JobTable, OnlyOneOfManyConcurrentClaimsWins) {
  JobTable table;
  // Eight threads try the same 200 keys, 1600 attempts in all, and exactly 200 may win. If looking
  // up and inserting were two separate steps, two threads could win one key. The table would still
  // hold 200 entries then, so the count of winners is the check that shows it.
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&table, &winners] {
      for (int k = 0; k < 200; ++k) {
        if (table.tryClaim("key-" + std::to_string(k), "job")) ++winners;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 200);
  EXPECT_EQ(table.claimedCount(), 200u);
}

TEST(JobTable, LeasesAndMarksAreForgottenWhenTheJobEnds) {
  JobTable table;
  table.setLease("job-1", "L1");
  table.setLease("job-1", "");  // an empty lease is ignored
  table.setLease("", "L3");     // no job: nothing stored
  EXPECT_EQ(table.lease("job-1"), "L1");
  table.setLease("job-1", "L2");
  EXPECT_EQ(table.lease("job-1"), "L2");
  table.marks().markPaused("job-1", std::chrono::steady_clock::now());
  // One call drops both the lease and the paused mark.
  table.forget("job-1");
  EXPECT_EQ(table.lease("job-1"), "");
  // lease() answers with an empty string for an unknown job, so the count is needed to show that
  // the entry is gone and not merely blank.
  EXPECT_EQ(table.leaseCount(), 0u);
  EXPECT_FALSE(table.marks().isPaused("job-1"));
}

// Records what reaches the platform instead of sending it.
class RecordingSink final : public StatusSink {
 public:
  // Records the update before deciding on failure, so `sent` counts attempts, failed ones
  // included; the tests rely on this when they count resends. The lock is held to the end of the
  // body, which is fine as long as nothing in it suspends.
  asio::awaitable<core::Result<void>> send(core::Context, client::JobStatusUpdate u) override {
    std::lock_guard lock(mu);
    sent.push_back(u);
    if (fail) co_return core::fail(fail_code, "platform unreachable");
    co_return core::ok();
  }
  // Guards `sent`, which task actions append to from the io_context's thread while a test may be
  // reading it.
  std::mutex mu;
  std::vector<client::JobStatusUpdate> sent;
  // Not guarded: tests change the failure settings only between blocking calls to the reporter.
  bool fail = false;
  core::Errc fail_code = core::Errc::kIo;
};

// Captures the log lines of one test.
class LogCapture {
 public:
  // The sink keeps a pointer to this object, so the destructor has to take it out before the
  // members go. The lock is needed because background tasks log from their own thread.
  LogCapture() {
    core::log::setSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { core::log::setSink({}); }
  // Counts lines that contain the text, not occurrences: a line with it twice adds one.
  int count(std::string_view needle) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(JobReporter, AddsTheLeaseCleansAndCutsTextsAndLogsAFailureOnce) {
  JobTable table;
  RecordingSink sink;
  JobReporter reporter(&sink, &table);
  table.setLease("job-1", "lease-1");

  client::JobStatusUpdate u;
  u.job_id = "job-1";
  u.status = "failed";
  // Invalid UTF-8, and longer than the limit with a multi-byte character on the cut.
  u.error_message =
      "bad \xff byte " + std::string(JobReporter::kMaxErrorMessage, 'x') + "\xe4\xbd\xa0";
  // The limit falls after the first byte of the three-byte character. The whole character is
  // dropped, which leaves one byte less than the limit.
  u.phase_detail = std::string(JobReporter::kMaxPhaseDetail - 1, 'p') + "\xe4\xbd\xa0";
  LogCapture logs;
  EXPECT_TRUE(core::runBlocking(reporter.report(core::Context(), u)));
  ASSERT_EQ(sink.sent.size(), 1u);
  const auto& sent = sink.sent[0];
  EXPECT_EQ(sent.lease, "lease-1");
  EXPECT_LE(sent.error_message.size(), JobReporter::kMaxErrorMessage);
  // rfind from position 0 is a prefix test. The one invalid byte became the three-byte replacement
  // character, so cleaning can lengthen a text, and the size limit has to hold for the cleaned
  // one.
  EXPECT_EQ(sent.error_message.rfind("bad \xef\xbf\xbd byte ", 0), 0u);
  // The cut never splits a character.
  EXPECT_EQ(sent.phase_detail, std::string(JobReporter::kMaxPhaseDetail - 1, 'p'));

  // A job without a lease is reported without one; a failed report is logged once.
  sink.fail = true;
  EXPECT_FALSE(core::runBlocking(
      reporter.report(core::Context(), "job-2", "paused", "", {}, "report shutdown pause")));
  // The sink recorded this attempt although it failed. Its empty lease shows that the one of job-1
  // was not used for job-2.
  EXPECT_EQ(sink.sent.back().lease, "");
  EXPECT_EQ(logs.count("report shutdown pause"), 1);
}

TEST(JobReporter, AFinalStatusThePlatformDidNotTakeIsSentAgainWithItsLeaseUntilTaken) {
  JobTable table;
  RecordingSink sink;
  JobReporter reporter(&sink, &table);
  // With an hour until the first resend nothing falls due during the test, so only the calls that
  // ask for all kept reports send anything.
  reporter.setResendPolicy({.first_delay = std::chrono::hours(1), .max_attempts = 5});
  table.setLease("job-1", "lease-1");
  LogCapture logs;

  sink.fail = true;
  EXPECT_FALSE(core::runBlocking(reporter.report(core::Context(), "job-1", "completed")));
  EXPECT_EQ(reporter.keptCount(), 1u);
  // The job ends and its lease is forgotten; the kept report still carries it.
  table.forget("job-1");
  // Not due yet: nothing goes out.
  EXPECT_EQ(core::runBlocking(reporter.resendKept(core::Context())), 1u);
  EXPECT_EQ(sink.sent.size(), 1u);
  // Still failing: kept; then the platform is back and takes it.
  EXPECT_EQ(core::runBlocking(reporter.resendKept(core::Context(), /*all=*/true)), 1u);
  sink.fail = false;
  EXPECT_EQ(core::runBlocking(reporter.resendKept(core::Context(), /*all=*/true)), 0u);
  // The first attempt, the failed resend and the one that got through; the call made before the
  // report was due added nothing.
  ASSERT_EQ(sink.sent.size(), 3u);
  EXPECT_EQ(sink.sent.back().status, "completed");
  EXPECT_EQ(sink.sent.back().lease, "lease-1");
  EXPECT_EQ(logs.count("job status delivered after retry"), 1);
  // The first failure was logged once; the failed resend was not logged again.
  EXPECT_EQ(logs.count("report job status"), 1);
}

TEST(JobReporter, OnlyFinalStatusesWorthResendingAreKeptAndANewerReportSupersedes) {
  struct Case {
    const char* status;
    core::Errc code;
    bool kept;
  };
  const Case cases[] = {
      {"failed", core::Errc::kIo, true},
      {"stopped", core::Errc::kDeadlineExceeded, true},
      {"completed", core::Errc::kHttpStatus, true},  // 5xx, 408, 429
      {"completed", core::Errc::kRejectedCredentials, true},
      {"completed", core::Errc::kConflict, false},  // refused for good
      {"failed", core::Errc::kNotFound, false},
      {"stopped", core::Errc::kInvalidArgument, false},
      {"paused", core::Errc::kIo, false},  // not a last word
      {"running", core::Errc::kIo, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.status) + " " + std::string(core::errcName(c.code)));
    // Table, sink and reporter are new for each case, so a report kept by one cannot count in the
    // next.
    JobTable table;
    RecordingSink sink;
    JobReporter reporter(&sink, &table);
    sink.fail = true;
    sink.fail_code = c.code;
    (void)core::runBlocking(reporter.report(core::Context(), "job-1", c.status));
    EXPECT_EQ(reporter.keptCount(), c.kept ? 1u : 0u);
  }

  // A newer report of the same job supersedes the kept one, whatever becomes of it.
  JobTable table;
  RecordingSink sink;
  JobReporter reporter(&sink, &table);
  sink.fail = true;
  (void)core::runBlocking(reporter.report(core::Context(), "job-1", "failed"));
  (void)core::runBlocking(reporter.report(core::Context(), "job-2", "failed"));
  EXPECT_EQ(reporter.keptCount(), 2u);
  (void)core::runBlocking(reporter.report(core::Context(), "job-1", "running"));
  // The "running" report failed as well and is not kept itself, yet it removes the older "failed"
  // of its job. Sent later, that one would give the platform an outdated status after a newer one.
  // The report of job-2 is untouched.
  EXPECT_EQ(reporter.keptCount(), 1u);
  sink.fail = false;
  // The result is the number of reports still kept, so zero means that the remaining one was
  // delivered.
  EXPECT_EQ(core::runBlocking(reporter.resendKept(core::Context(), true)), 0u);
  EXPECT_EQ(sink.sent.back().job_id, "job-2");
}

TEST(JobReporter, KeptReportsAreBoundedInAttemptsAndInNumber) {
  JobTable table;
  RecordingSink sink;
  JobReporter reporter(&sink, &table);
  reporter.setResendPolicy(
      {.first_delay = std::chrono::milliseconds(0), .max_attempts = 3, .max_kept = 2});
  LogCapture logs;
  sink.fail = true;
  for (const char* id : {"job-1", "job-2", "job-3"}) {
    (void)core::runBlocking(reporter.report(core::Context(), id, "failed"));
  }
  // The oldest made room for the newest.
  EXPECT_EQ(reporter.keptCount(), 2u);
  EXPECT_EQ(logs.count("job status dropped"), 1);
  // Removes the three first attempts, so that only resends are counted below.
  sink.sent.clear();
  // Rounds one to three send both kept reports, 2 x 3 = 6; rounds four and five find nothing left.
  // The first attempt does not count towards max_attempts.
  for (int i = 0; i < 5; ++i) (void)core::runBlocking(reporter.resendKept(core::Context(), true));
  // Three resends each, then given up.
  EXPECT_EQ(sink.sent.size(), 6u);
  for (const auto& u : sink.sent) EXPECT_NE(u.job_id, "job-1");
  EXPECT_EQ(reporter.keptCount(), 0u);
  EXPECT_EQ(logs.count("job status given up"), 2);
}

// An action that records its runs and, for task actions, holds until its context ends or it
// is let go.
class RecordingAction final : public JobAction {
 public:
  explicit RecordingAction(Mode mode) : mode_(mode) {}
  Mode mode() const override { return mode_; }
  asio::awaitable<void> run(core::Context ctx, client::Job job, CycleFacts,
                            const JobReporter& reporter) override {
    ++started;
    if (mode_ == Mode::kTask) {
      // Looks at both conditions every 5ms. A task nobody cancels would run on until let_go is
      // set, which the fixture's destructor does.
      while (!ctx.done() && !let_go.load()) {
        bool slept = co_await ctx.sleep(5ms);
        (void)slept;
      }
      // Stays at zero for a run that was let go without being cancelled.
      if (ctx.done()) ++cancelled;
    }
    // Reports under a fresh context, because `ctx` may already be cancelled here and the report
    // should not depend on it.
    bool sent = co_await reporter.report(core::Context(), job.id, "done-" + job.action);
    (void)sent;
    // Raised after the report, so a test that sees `finished` can count on the status having
    // reached the sink.
    ++finished;
  }
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  std::atomic<int> cancelled{0};
  std::atomic<bool> let_go{false};

 private:
  Mode mode_;
};

// A poller against the scripted platform with signing switched off, recorded actions and a
// recording status sink; the io_context runs on a thread of its own.
class PollerTest : public ::testing::Test {
 protected:
  // `deps_` holds plain pointers to other members of the fixture. The 20ms interval is also the
  // first back-off that the tests expect.
  PollerTest() {
    env_.set("ORVANE_DEV", "1");
    env_.set("ORVANE_SKIP_JOB_SIGN", "1");
    actions_.add("run", run_);
    actions_.add("stop", stop_);
    deps_.client = &client_;
    deps_.host_key = "hk-test";
    deps_.poll_interval = 20ms;
    deps_.actions = &actions_;
    deps_.table = &table_;
    deps_.reporter = &reporter_;
    deps_.tasks = &tasks_;
  }
  ~PollerTest() override {
    // The order matters. Tasks are let go first, and the wait for them needs the io_context still
    // running. Only then is the work guard dropped, which lets io_.run() return, and without that
    // the join would block for good.
    run_->let_go = true;
    EXPECT_TRUE(tasks_.waitIdleBlocking(5s));
    work_.reset();
    io_thread_.join();
  }

  // The reply stays in place for later cycles until it is set again, so one call can serve several
  // polls.
  void listJobs(const std::string& jobs_json) {
    platform_.reply(client::kJobsPath, 200, R"({"jobs":)" + jobs_json + "}");
  }
  // Runs one poll to its end on the calling thread's time. `state_` lives on between calls, which
  // is how the back-off grows from cycle to cycle.
  void cycle() { core::runBlocking(pollCycle(core::Context(), deps_, &state_)); }
  template <typename Pred>
  bool waitFor(Pred pred) {
    // Task actions finish on the io_context's thread, so their effects have to be waited for. The
    // deadline turns a hang into a failed assertion.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  std::vector<std::string> statuses() {
    std::lock_guard lock(sink_.mu);
    std::vector<std::string> out;
    for (const auto& u : sink_.sent) out.push_back(u.job_id + " " + u.status + " " + u.lease);
    return out;
  }

  ScopedEnv env_;
  client::testing::FakePlatform platform_;
  client::Client client_{platform_.url(), "hk-test"};
  asio::io_context io_;
  // Keeps io_.run() from returning while there is nothing to do. It is optional so that the
  // destructor can drop it before joining.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      asio::make_work_guard(io_)};
  // Starts running as soon as it is constructed, so `io_` and `work_` must be declared before it.
  std::thread io_thread_{[this] { io_.run(); }};
  core::TaskGroup tasks_{io_.get_executor(), "test jobs"};
  JobTable table_;
  RecordingSink sink_;
  JobReporter reporter_{&sink_, &table_};
  ActionTable actions_;
  // Shared with the action table, so tests can read the counters directly.
  std::shared_ptr<RecordingAction> run_ = std::make_shared<RecordingAction>(JobAction::Mode::kTask);
  std::shared_ptr<RecordingAction> stop_ =
      std::make_shared<RecordingAction>(JobAction::Mode::kInline);
  PollerDeps deps_;
  PollerState state_;
};

TEST_F(PollerTest, BacksOffAfterFailuresAndResetsAfterASuccess) {
  LogCapture logs;
  platform_.reply(client::kJobsPath, 500, "down");
  cycle();
  EXPECT_EQ(state_.backoff, 20ms);
  cycle();
  EXPECT_EQ(state_.backoff, 40ms);
  // A reply that arrives but cannot be parsed counts as a failure like the two 500s before it:
  // 20ms, 40ms, 80ms.
  platform_.reply(client::kJobsPath, 200, "not json");
  cycle();
  EXPECT_EQ(state_.backoff, 80ms);
  EXPECT_EQ(logs.count("msg=\"poll jobs\""), 3);
  listJobs("[]");
  cycle();
  // Success sets zero and not the interval; the next failure would then start at 20ms again.
  EXPECT_EQ(state_.backoff, 0ns);
  EXPECT_EQ(run_->started.load(), 0);
}

TEST_F(PollerTest, ATaskActionListedOnEveryPollRunsOnceAndItsStopCancelsIt) {
  listJobs(R"([{"id":"job-1","action":"run","image":"x","job_lease":"lease-1"}])");
  // The first cycle claims the key; the other four find it taken and start nothing.
  for (int i = 0; i < 5; ++i) cycle();
  ASSERT_TRUE(waitFor([&] { return run_->started.load() == 1; }));
  EXPECT_TRUE(table_.claimed("job-1"));
  EXPECT_EQ(table_.lease("job-1"), "lease-1");

  // The stop runs inline; the run's context is cancelled by the stop's table call.
  listJobs(R"([{"id":"job-1","action":"stop","job_lease":"lease-1"}])");
  cycle();
  // No wait is needed: an inline action has ended by the time the cycle returns.
  EXPECT_EQ(stop_->finished.load(), 1);
  auto keys = table_.cancelJob("job-1");
  ASSERT_TRUE(waitFor([&] { return run_->finished.load() == 1; }));
  EXPECT_EQ(run_->cancelled.load(), 1);
  // The key is given back after the action has returned, so seeing `finished` is not enough and
  // this needs a wait of its own.
  ASSERT_TRUE(waitFor([&] { return !table_.claimed("job-1"); }));
  EXPECT_EQ(run_->started.load(), 1);
  EXPECT_THAT(statuses(),
              ::testing::UnorderedElementsAre("job-1 done-stop lease-1", "job-1 done-run lease-1"));
}

TEST_F(PollerTest, UnsupportedUnsafeAndUnsignedJobsAreLeftAloneAndLoggedOnce) {
  LogCapture logs;
  // Three jobs that are turned away at different points: no action registered, an ID that looks
  // like a path, and a missing signature.
  listJobs(R"([{"id":"job-2","action":"pull_model","job_lease":"lease-2"},
               {"id":"../etc","action":"run","job_lease":"lease-3"},
               {"id":"job-4","action":"restart","job_lease":"lease-4"}])");
  cycle();
  cycle();
  // Two cycles saw the same list. The unsupported action is logged on the first only, while the
  // two rejections are logged on each.
  EXPECT_EQ(logs.count("job action not supported by this build"), 1);
  EXPECT_EQ(logs.count("rejecting job with an unsafe id"), 2);
  EXPECT_EQ(logs.count("rejecting unsigned job"), 2);
  EXPECT_EQ(run_->started.load(), 0);
  // Only jobs that passed their checks have their lease remembered.
  EXPECT_EQ(table_.lease("job-2"), "lease-2");
  EXPECT_EQ(table_.lease("../etc"), "");
  EXPECT_EQ(table_.lease("job-4"), "");
  EXPECT_TRUE(statuses().empty());
}

TEST_F(PollerTest, AnActionThatThrowsIsLoggedAndGivesItsKeyBack) {
  class Throwing final : public JobAction {
   public:
    asio::awaitable<void> run(core::Context, client::Job, CycleFacts, const JobReporter&) override {
      throw std::runtime_error("boom");
      // Not reached, but it makes the function a coroutine, so the exception comes out when the
      // action is awaited and not from the call itself.
      co_return;
    }
  };
  // Takes the place of the fixture's own action under the same name.
  actions_.add("run", std::make_shared<Throwing>());
  LogCapture logs;
  listJobs(R"([{"id":"job-9","action":"run"}])");
  cycle();
  ASSERT_TRUE(waitFor([&] { return logs.count("task failed") == 1; }));
  // Without the release after an exception, job-9 could not be claimed again.
  ASSERT_TRUE(waitFor([&] { return !table_.claimed("job-9"); }));
  EXPECT_EQ(logs.count("boom"), 1);
}

}  // namespace
}  // namespace agent::jobs
