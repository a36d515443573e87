// A job whose container stops while the agent waits for its service: against the real Docker
// engine and a local registry (127.0.0.1, started here), the run fails as soon as the container
// stops, with the exit text and log tail, instead of staying "warming" until the readiness
// limit or the job's maximum run time. Skipped (failed under CI=true) when no engine answers,
// the test image or the registry program is missing; every object made here carries a per-run
// label and is removed in TearDown.

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/async.hpp"
#include "core/process.hpp"
#include "docker/executor.hpp"
#include "docker/networks.hpp"
#include "docker/run_lifecycle.hpp"
#include "unit/docker/container_engine_support.hpp"
#include "unit/docker/engine_test_support.hpp"
#include "unit/docker/executor_engine_fixture.hpp"
#include "unit/docker/pinned_image_fixture.hpp"

namespace agent::docker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The status updates of one run, in order.
class Updates {
 public:
  void add(client::JobStatusUpdate u) {
    std::lock_guard lock(mu_);
    list_.push_back(std::move(u));
  }
  std::vector<client::JobStatusUpdate> all() const {
    std::lock_guard lock(mu_);
    return list_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<client::JobStatusUpdate> list_;
};

boost::asio::awaitable<void> recordUpdate(std::shared_ptr<Updates> updates,
                                          client::JobStatusUpdate u) {
  updates->add(std::move(u));
  co_return;
}

// runJob pulls only images pinned by digest: the fixture's registry holds the test image.
class EngineIntegrationWarmupExit
    : public spec_test::PinnedImageFixture<EngineIntegrationWarmupExit> {
 public:
  static constexpr const char* kRepoTag = "wx";

 protected:
  std::string networkTag() const override { return "wx"; }

  std::vector<client::JobStatusUpdate> run(const JobSpec& spec, RunOptions options) {
    auto updates = std::make_shared<Updates>();
    StatusReporter reporter = [updates](client::JobStatusUpdate u) {
      return recordUpdate(updates, std::move(u));
    };
    core::runBlocking(runJob(core::Context::background().withCancel(), executor_, spec,
                             std::move(reporter), std::move(options)));
    return updates->all();
  }

  bool containerExists(const std::string& id) {
    auto inspected = core::runBlocking(client_->containerInspect(callCtx(), id));
    if (!inspected) {
      EXPECT_EQ(inspected.error().code(), core::Errc::kNotFound) << inspected.error().message();
    }
    return inspected.has_value();
  }
};

TEST_F(EngineIntegrationWarmupExit, ContainerThatStopsWhileWarmingFailsAtOnceWithItsLogTail) {
  std::string image;
  pinnedImage(image);
  if (image.empty()) return;
  // An inference port is published but nothing ever listens on it; the server "crashes" while
  // loading. The engine restarts a job's container ("unless-stopped"): the first exit counts.
  // A job with egress ("no" restart) keeps its failed container, as after a run.
  struct Case {
    const char* name;
    JobEnv env;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"plain job", {}, false},
      {"job with egress", {{"ORVANE_NEED_EGRESS", "1"}}, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobSpec spec;
    spec.job_id = jobId("crash" + std::to_string(n++));
    spec.image = image;
    spec.env = c.env;
    spec.exposed_ports = {{"8000/tcp", ""}};
    spec.command = {"sh", "-c",
                    "echo loading model; sleep 1; "
                    "echo 'ValueError: weights file is truncated' >&2; exit 3"};
    // Without the watch the wait would only end with the job's time, long after the exit,
    // and report "service ready: context deadline exceeded".
    spec.max_runtime = 30s;
    RunOptions options;  // the production probe pacing: a 5 s pause between probes
    auto updates = run(spec, options);

    std::vector<std::string> statuses;
    for (const auto& u : updates) statuses.push_back(u.status);
    ASSERT_THAT(statuses, ElementsAre("pulling", "warming", "warming", "failed"));
    const std::string host_port = connString(updates[2].connection_info, "port_8000/tcp");
    EXPECT_FALSE(host_port.empty());

    const auto& last = updates.back();
    EXPECT_EQ(last.job_id, spec.job_id);
    EXPECT_EQ(last.exit_code, 3);
    EXPECT_THAT(last.error_message,
                StartsWith("container exited with code 3\n--- docker logs (tail) ---\n"
                           "ValueError: weights file is truncated"));
    EXPECT_THAT(last.error_message, Not(HasSubstr("service ready")));
    ASSERT_FALSE(last.container_id.empty());
    EXPECT_EQ(last.container_id, updates[1].container_id);

    // The job is over: unregistered, its relay port withdrawn, its container removed or kept
    // stopped.
    EXPECT_FALSE(executor_->isRunning(spec.job_id));
    if (!host_port.empty()) {
      EXPECT_EQ(relay_ports_.registrations(std::stoi(host_port)), 0u);
    }
    EXPECT_EQ(containerExists(last.container_id), c.kept);
    if (c.kept) {
      auto state = core::runBlocking(client_->containerInspect(callCtx(), last.container_id));
      ASSERT_TRUE(state) << state.error().message();
      EXPECT_FALSE(state->state.running);
      EXPECT_EQ(state->state.exit_code, 3);
    }
  }
}

TEST_F(EngineIntegrationWarmupExit, ContainerThatFinishesWhileWarmingCompletes) {
  std::string image;
  pinnedImage(image);
  if (image.empty()) return;
  // Exit 0 during the wait is no failure: the job goes on and its end is reported as usual.
  // "no" restart policy (egress job), so the ended run stays ended.
  JobSpec spec;
  spec.job_id = jobId("done");
  spec.image = image;
  spec.exposed_ports = {{"8000/tcp", ""}};
  spec.env = {{"ORVANE_NEED_EGRESS", "1"}};
  spec.command = {"sh", "-c", "sleep 1; echo done"};
  spec.max_runtime = 30s;
  auto updates = run(spec, RunOptions{});

  std::vector<std::string> statuses;
  for (const auto& u : updates) statuses.push_back(u.status);
  ASSERT_THAT(statuses, ElementsAre("pulling", "warming", "warming", "running", "completed"));
  EXPECT_EQ(updates.back().exit_code, 0);
  EXPECT_EQ(updates.back().error_message, "");
  EXPECT_FALSE(containerExists(updates.back().container_id));
}

}  // namespace
}  // namespace agent::docker
