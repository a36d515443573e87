// The shutdown sequence: running jobs paused (those already paused left as they are), each
// reported "paused" for "agent_shutdown", then one offline heartbeat.

#include "app/shutdown.hpp"

#include <gtest/gtest.h>

#include "heartbeat_fixture.hpp"

namespace agent::app::testing {
namespace {

using Strings = std::vector<std::string>;

class ShutdownTest : public HeartbeatTest {
 protected:
  void shutdown() {
    ShutdownDeps d;
    d.cfg = &cfg_;
    d.info = &info_;
    d.client = &client_;
    d.reporter = &reporter_;
    d.engine = engine_.get();
    d.tenants = &tenants_;
    d.blocking = &pool_;
    d.detect_gpus = [this](const core::Context&) { return gpus_; };
    core::runBlocking(shutdownSequence(std::move(d)));
  }
};

TEST_F(ShutdownTest, PausesRunningJobsReportsEachAndSendsTheOfflineHeartbeat) {
  tenants_.add("job-a");
  tenants_.add("job-b");  // paused for the owner before the shutdown
  tenants_.add("job-c").pause_error = core::Error(core::Errc::kIo, "pause container: boom");
  tenants_.job("job-b").container_paused = true;
  engine_->markPaused("job-b");
  table_.setLease("job-a", "lease-a");

  shutdown();

  // job-b is not paused twice; job-c, whose pause failed, is not reported.
  EXPECT_EQ(tenants_.calls(), (Strings{"pause job-a", "pause job-c"}));
  EXPECT_TRUE(engine_->isPaused("job-a"));
  EXPECT_EQ(statusLines(), (Strings{"job-a paused", "job-b paused"}));
  for (const auto& body : statuses()) {
    EXPECT_EQ(body.at("reason"), "agent_shutdown");
    EXPECT_FALSE(body.contains("connection_info"));
  }
  EXPECT_EQ(statuses()[0].at("job_lease"), "lease-a");
  EXPECT_EQ(countLogs("pause job before agent shutdown", {"job_id=job-c", "boom"}), 1);

  // The offline heartbeat comes after the reports.
  ASSERT_EQ(heartbeats().size(), 1u);
  const json::object hb = lastHeartbeat();
  EXPECT_EQ(hb.at("status"), "offline");
  EXPECT_EQ(hb.at("accepting_jobs"), false);
  const auto requests = platform_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().target, client::kHeartbeatPath);
  EXPECT_EQ(countLogs("offline heartbeat sent"), 1);
}

TEST_F(ShutdownTest, FailedReportsAndHeartbeatAreLoggedAndTheSequenceEnds) {
  tenants_.add("job-a");
  platform_.reply(client::kJobStatusPath, 500, "nope");
  platform_.reply(client::kHeartbeatPath, 503, "down");
  shutdown();
  EXPECT_EQ(countLogs("report shutdown pause", {"job_id=job-a"}), 1);
  EXPECT_EQ(countLogs("offline heartbeat failed"), 1);
  EXPECT_EQ(heartbeats().size(), 1u);
}

}  // namespace
}  // namespace agent::app::testing
