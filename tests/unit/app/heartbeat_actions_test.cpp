// What one heartbeat cycle does to the tenants' running jobs for each governance decision,
// and what it reports to the platform about them.

#include <gtest/gtest.h>

#include "governance/reasons.hpp"
#include "heartbeat_fixture.hpp"

namespace agent::app::testing {
namespace {

using Strings = std::vector<std::string>;

// The top-level reason of a status body, "<absent>" without one.
std::string reasonOf(const json::object& body) {
  const json::value* v = body.if_contains("reason");
  return v && v->is_string() ? std::string(v->as_string()) : "<absent>";
}

// Busy CPU with the owner away: a load trigger, which drains under the built-in policy.
void busyCpu(HeartbeatTest& t) { t.live_.cpu_util_pct = 95; }

TEST_F(HeartbeatTest, PausePausesOnceReportsEveryCycleAndSkipsJobsThatFailToPause) {
  tenants_.add("job-a");
  tenants_.add("job-b").pause_error = core::Error(core::Errc::kIo, "pause container: boom");
  activity_ = ownerTyping();

  ASSERT_TRUE(cycle());
  EXPECT_EQ(tenants_.calls(), (Strings{"pause job-a", "pause job-b"}));
  EXPECT_TRUE(engine_->isPaused("job-a"));
  EXPECT_FALSE(engine_->isPaused("job-b"));
  ASSERT_EQ(statusLines(), (Strings{"job-a paused"}));
  const json::object body = statuses()[0];
  EXPECT_EQ(reasonOf(body), governance::reason::kUserActive);
  EXPECT_FALSE(body.contains("connection_info"));
  EXPECT_EQ(countLogs("租户任务已暂停（保障您的工作）", {"job_id=job-a"}), 1);
  EXPECT_EQ(countLogs("暂停租户任务失败", {"job_id=job-b", "pause container: boom"}), 1);
  EXPECT_EQ(lastHeartbeat().at("status"), "busy");

  // While the owner stays: job-a is not paused again but reported again; job-b is retried.
  platform_.clearRequests();
  tenants_.clearCalls();
  ASSERT_TRUE(cycle());
  EXPECT_EQ(tenants_.calls(), (Strings{"pause job-b"}));
  EXPECT_EQ(statusLines(), (Strings{"job-a paused"}));
  EXPECT_EQ(countLogs("租户任务已暂停（保障您的工作）"), 1);
}

TEST_F(HeartbeatTest, PausedReportFailureIsLoggedAndTheJobStaysPaused) {
  tenants_.add("job-a");
  activity_ = ownerTyping();
  platform_.reply(client::kJobStatusPath, 500, "nope");
  ASSERT_TRUE(cycle());
  EXPECT_TRUE(engine_->isPaused("job-a"));
  EXPECT_EQ(countLogs("上报任务暂停状态失败", {"job_id=job-a"}), 1);
  EXPECT_EQ(heartbeats().size(), 1u);  // the heartbeat still goes out
}

// Resume touches only the jobs the engine recorded as paused. An unpause refused because the
// container "is not paused" counts as resumed; any other failure leaves the job paused and
// unreported for the next cycle to retry.
TEST_F(HeartbeatTest, ResumeUnpausesOnlyRecordedJobs) {
  struct Case {
    const char* name;
    std::optional<core::Error> unpause_error;
    bool resumed;
  };
  const std::vector<Case> cases = {
      {"unpause succeeds", std::nullopt, true},
      {"container already running",
       core::Error(core::Errc::kNotPaused,
                   "unpause container: Error response from daemon: Container abc is not paused"),
       true},
      {"unpause fails", core::Error(core::Errc::kIo, "unpause container: engine gone"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tenants_.reset();
    rebuildEngine();
    platform_.clearRequests();
    {
      std::lock_guard lock(log_mu_);
      log_lines_.clear();
    }
    tenants_.add("other");
    tenants_.add("paused-job").unpause_error = c.unpause_error;
    tenants_.job("paused-job").container_paused = true;
    engine_->markPaused("paused-job");

    ASSERT_TRUE(cycle());
    EXPECT_EQ(tenants_.calls(), (Strings{"unpause paused-job"}));
    EXPECT_EQ(engine_->isPaused("paused-job"), !c.resumed);
    if (c.resumed) {
      EXPECT_EQ(statusLines(), (Strings{"paused-job resumed"}));
      const json::object body = statuses()[0];
      EXPECT_FALSE(body.contains("reason"));
      EXPECT_FALSE(body.contains("connection_info"));
      EXPECT_EQ(countLogs("租户任务已恢复", {"job_id=paused-job"}), 1);
    } else {
      EXPECT_TRUE(statuses().empty());
      EXPECT_EQ(countLogs("恢复租户任务失败", {"job_id=paused-job", "engine gone"}), 1);
    }
  }
}

// The owner's return pauses, the hysteresis keeps the pause reported, and the owner's long
// absence resumes.
TEST_F(HeartbeatTest, OwnerComesAndGoes) {
  tenants_.add("job-1");
  activity_ = ownerTyping();
  ASSERT_TRUE(cycle());
  EXPECT_EQ(statusLines(), (Strings{"job-1 paused"}));

  activity_ = ownerAway();
  platform_.clearRequests();
  ASSERT_TRUE(cycle());  // the idle stretch starts: still paused, the reason says why
  ASSERT_EQ(statusLines(), (Strings{"job-1 paused"}));
  EXPECT_EQ(reasonOf(statuses()[0]), governance::reason::kWaitingForOwnerToLeave);
  EXPECT_EQ(tenants_.calls(), (Strings{"pause job-1"}));

  advance(std::chrono::seconds(301));
  platform_.clearRequests();
  ASSERT_TRUE(cycle());
  EXPECT_EQ(statusLines(), (Strings{"job-1 resumed"}));
  EXPECT_EQ(tenants_.calls(), (Strings{"pause job-1", "unpause job-1"}));
  EXPECT_FALSE(engine_->isPaused("job-1"));
  EXPECT_FALSE(tenants_.job("job-1").container_paused);
}

TEST_F(HeartbeatTest, DrainReportsDrainingThenEscalatesToPauseInTheSameCycle) {
  tenants_.add("job-a");
  tenants_.add("job-b");
  busyCpu(*this);

  ASSERT_TRUE(cycle());
  EXPECT_TRUE(tenants_.calls().empty());  // containers keep running
  EXPECT_EQ(statusLines(), (Strings{"job-a draining", "job-b draining"}));
  for (const auto& body : statuses()) {
    EXPECT_EQ(reasonOf(body), governance::reason::kHostCpuBusy);
    EXPECT_FALSE(body.contains("connection_info"));
  }
  EXPECT_EQ(lastHeartbeat().at("preemption_reason"), governance::reason::kHostCpuBusy);

  // Past the 120 s grace: the decision turns into a pause for every running job at once.
  advance(std::chrono::seconds(121));
  platform_.clearRequests();
  ASSERT_TRUE(cycle());
  EXPECT_EQ(tenants_.calls(), (Strings{"pause job-a", "pause job-b"}));
  EXPECT_EQ(statusLines(), (Strings{"job-a paused", "job-b paused"}));
  for (const auto& body : statuses()) EXPECT_EQ(reasonOf(body), governance::reason::kHostCpuBusy);
}

// A stop that finishes while the cycle works through its list of running jobs: the ended job
// gets no "draining" (nor "paused") after its final "stopped".
TEST_F(HeartbeatTest, AJobThatEndsDuringTheCycleIsNotReported) {
  tenants_.add("job-a");
  tenants_.add("job-b");
  tenants_.on_skip_idle_pause = [this](const std::string& id) {
    if (id == "job-a") tenants_.remove("job-a");
  };
  busyCpu(*this);
  ASSERT_TRUE(cycle());
  EXPECT_EQ(statusLines(), (Strings{"job-b draining"}));

  activity_ = ownerTyping();
  tenants_.add("job-c");
  tenants_.on_skip_idle_pause = [this](const std::string& id) {
    if (id == "job-c") tenants_.remove("job-c");
  };
  platform_.clearRequests();
  ASSERT_TRUE(cycle());
  EXPECT_EQ(tenants_.calls(), (Strings{"pause job-b"}));
  EXPECT_EQ(statusLines(), (Strings{"job-b paused"}));
}

TEST_F(HeartbeatTest, MigrateAsksThePlatformToMoveTheJob) {
  json::object policy = platformPolicy();
  policy["preemption_mode"] = "migrate";
  platform_.reply(client::kHeartbeatPath, 200, answerWithPolicy(policy));
  tenants_.add("job-a");
  busyCpu(*this);

  ASSERT_TRUE(cycle());  // the built-in policy drains; the answer brings "migrate"
  EXPECT_EQ(statusLines(), (Strings{"job-a draining"}));
  EXPECT_FALSE(statuses()[0].contains("connection_info"));

  platform_.clearRequests();
  ASSERT_TRUE(cycle());
  EXPECT_TRUE(tenants_.calls().empty());
  ASSERT_EQ(statusLines(), (Strings{"job-a draining"}));
  const json::object body = statuses()[0];
  EXPECT_EQ(reasonOf(body), governance::reason::kHostCpuBusy);
  ASSERT_TRUE(body.contains("connection_info"));
  EXPECT_EQ(body.at("connection_info"), (json::object{{"request_migration", true}}));

  platform_.reply(client::kJobStatusPath, 503, "later");
  ASSERT_TRUE(cycle());
  EXPECT_EQ(countLogs("请求任务迁移失败", {"job_id=job-a"}), 1);
}

// Always-on and young jobs are never paused; one left paused (on the engine or in the
// engine's table) is unpaused and reported "resumed" whatever the decision, here a pause
// for the owner.
TEST_F(HeartbeatTest, ExemptJobsAreUnpausedEvenWhileTheOwnerIsActive) {
  tenants_.add("always-on").skip_idle_pause = true;
  tenants_.job("always-on").container_paused = true;
  tenants_.add("young").skip_idle_pause = true;
  tenants_.add("recorded").skip_idle_pause = true;
  tenants_.job("recorded").unpause_error =
      core::Error(core::Errc::kNotPaused, "Container 0123 is not paused");
  engine_->markPaused("recorded");
  tenants_.add("broken").skip_idle_pause = true;
  tenants_.job("broken").container_paused = true;
  tenants_.job("broken").unpause_error = core::Error(core::Errc::kIo, "engine gone");
  tenants_.add("normal");
  activity_ = ownerTyping();

  ASSERT_TRUE(cycle());
  EXPECT_EQ(tenants_.calls(),
            (Strings{"inspect always-on", "unpause always-on", "inspect young", "unpause recorded",
                     "inspect broken", "unpause broken", "pause normal"}));
  EXPECT_EQ(statusLines(), (Strings{"always-on resumed", "recorded resumed", "normal paused"}));
  EXPECT_FALSE(engine_->isPaused("always-on"));
  EXPECT_FALSE(engine_->isPaused("recorded"));
  EXPECT_FALSE(engine_->isPaused("broken"));
  EXPECT_TRUE(engine_->isPaused("normal"));
  EXPECT_FALSE(tenants_.job("always-on").container_paused);
  EXPECT_EQ(
      countLogs("常驻任务已解除暂停",
                {"job_id=always-on", std::string("reason=") + governance::reason::kUserActive}),
      1);
  EXPECT_EQ(countLogs("常驻任务已解除暂停", {"job_id=recorded"}), 1);
  EXPECT_EQ(countLogs("恢复常驻任务失败", {"job_id=broken", "engine gone"}), 1);
  for (const auto& body : statuses()) {
    if (body.at("status") == "resumed") {
      EXPECT_FALSE(body.contains("reason"));
    }
  }
}

// Accept, reject and "no action" leave the jobs alone and report nothing.
TEST_F(HeartbeatTest, AcceptRejectAndNoActionTouchNoJob) {
  struct Case {
    const char* name;
    int jobs;
    bool outside_hours;
    bool accepting;
  };
  const std::vector<Case> cases = {
      {"accept", 1, false, true},
      {"reject at capacity", 3, false, false},
      {"no action outside the hours", 2, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tenants_.reset();
    settings_ = governance::GovernanceSettings{};
    settings_.max_concurrent_jobs = 3;
    if (c.outside_hours) settings_.available_windows = {governance::DailyWindow{9 * 60, 17 * 60}};
    rebuildEngine();
    platform_.clearRequests();
    for (int i = 0; i < c.jobs; ++i) tenants_.add("job-" + std::to_string(i));

    ASSERT_TRUE(cycle());
    EXPECT_TRUE(tenants_.calls().empty());
    EXPECT_TRUE(statuses().empty());
    EXPECT_EQ(lastHeartbeat().at("accepting_jobs"), c.accepting);
  }
}

}  // namespace
}  // namespace agent::app::testing
