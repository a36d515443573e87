// The wait for a job container's real end through engine outages, against a scripted engine
// that drops its connections, or shuts down as the real one does (it stops its containers and
// answers the waits on the connections it has while refusing new ones), and comes back.
// Unit tests must not restart the machine's real engine; the end-to-end tests do, under the
// engine lock.

#include "docker/run_lifecycle_wait.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/thread_pool.hpp>

#include "core/async.hpp"
#include "docker/container_create.hpp"
#include "docker/executor.hpp"
#include "netpolicy/relay_ports.hpp"
#include "reconcile_fake_docker.hpp"

namespace agent::docker {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using fakes::FakeReconcileContainer;
using fakes::FakeReconcileDocker;

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

EngineRetry fastRetry() {
  EngineRetry r;
  r.first = 10ms;
  r.max = 40ms;
  r.ping_timeout = 1s;
  r.end_confirm = 10ms;
  return r;
}

asio::awaitable<void> countReturn(std::shared_ptr<std::atomic<int>> returns) {
  ++*returns;
  co_return;
}

// One executor on the scripted engine with a running container "c1" of job "j1", and the wait
// for its end running on a thread of its own.
class ContainerEndWait : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeReconcileContainer c;
    c.id = "c1";
    c.labels = {{std::string(kLabelAgent), "true"}, {std::string(kLabelJobId), "j1"}};
    docker_.add(c);
    ExecutorOptions o;
    o.blocking = &pool_;
    o.relay_ports = [this](std::int64_t port) { return relay_ports_.registerPort(port); };
    o.gpu_probe.program = "/nonexistent/nvidia-smi";
    auto created = core::runBlocking(Executor::create(std::move(o), docker_.client()));
    ASSERT_TRUE(created) << created.error().message();
    executor_ = *created;
  }

  void TearDown() override {
    ctx_.cancel();
    if (waiting_.joinable()) waiting_.join();
  }

  // Starts waitContainerEnd once the scripted engine holds its wait.
  void startWait() {
    auto promise = std::make_shared<std::promise<WaitOutcome>>();
    outcome_ = promise->get_future();
    EngineReturned on_return = [returns = returns_]() { return countReturn(returns); };
    waiting_ = std::thread([this, promise, on_return] {
      promise->set_value(core::runBlocking(
          waitContainerEnd(ctx_, *executor_, "j1", "c1", fastRetry(), on_return)));
    });
    ASSERT_TRUE(eventually([&] { return docker_.waiting() == 1; }));
  }

  bool ended(std::chrono::milliseconds within = 5s) {
    return outcome_.wait_for(within) == std::future_status::ready;
  }

  void exitWith(int code) {
    docker_.update("c1", [code](FakeReconcileContainer& x) {
      x.status = "exited";
      x.exit_code = code;
    });
  }

  FakeReconcileDocker docker_;
  netpolicy::RelayPortRegistry relay_ports_;
  asio::thread_pool pool_{1};
  std::shared_ptr<Executor> executor_;
  core::Context ctx_ = core::Context().withCancel();
  std::shared_ptr<std::atomic<int>> returns_ = std::make_shared<std::atomic<int>>(0);
  std::future<WaitOutcome> outcome_;
  std::thread waiting_;
};

TEST_F(ContainerEndWait, AnExitWhileTheEngineAnswersIsTheEnd) {
  startWait();
  exitWith(3);
  ASSERT_TRUE(ended());
  const WaitOutcome out = outcome_.get();
  EXPECT_FALSE(out.error.has_value());
  EXPECT_EQ(out.exit_code, 3);
  EXPECT_EQ(*returns_, 0);
  EXPECT_EQ(docker_.count("POST /containers/c1/stop"), 0);
}

TEST_F(ContainerEndWait, AnEngineOutageIsNotTheEndWhenTheContainerRunsAgain) {
  enum class Away { kDropped, kAnsweredWait, kShutDown };
  struct Case {
    const char* name;
    Away away;
  };
  const std::vector<Case> cases = {
      {"connections dropped", Away::kDropped},
      {"the wait answered with 143, then connections dropped", Away::kAnsweredWait},
      {"shut down, serving its old connections, refusing new ones", Away::kShutDown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    docker_.update("c1", [](FakeReconcileContainer& x) {
      x.status = "running";
      x.exit_code = 0;
    });
    ctx_ = core::Context().withCancel();
    *returns_ = 0;
    startWait();
    const int pings = docker_.count("GET /_ping");
    if (c.away == Away::kShutDown) {
      docker_.shutDown(143);
    } else {
      docker_.goAway(c.away == Away::kAnsweredWait, 143);
    }
    // Pinging until the engine answers; nothing concluded meanwhile.
    ASSERT_TRUE(eventually([&] { return docker_.count("GET /_ping") >= pings + 3; }));
    EXPECT_FALSE(ended(0ms));
    // The engine comes back and has started the container again (restart policy).
    docker_.update("c1", [](FakeReconcileContainer& x) {
      x.status = "running";
      x.exit_code = 0;
      x.started_at = "2025-03-04T11:00:00Z";
    });
    docker_.comeBack();
    ASSERT_TRUE(eventually([&] { return *returns_ == 1 && docker_.waiting() == 1; }));
    EXPECT_FALSE(ended(0ms));
    EXPECT_EQ(docker_.count("POST /containers/c1/stop"), 0);

    // Its own exit after the outage is its end.
    exitWith(5);
    ASSERT_TRUE(ended());
    const WaitOutcome out = outcome_.get();
    EXPECT_FALSE(out.error.has_value());
    EXPECT_EQ(out.exit_code, 5);
    EXPECT_EQ(*returns_, 1);
  }
}

TEST_F(ContainerEndWait, AfterAnOutageTheContainersStateDecides) {
  startWait();
  docker_.shutDown(143);
  ASSERT_TRUE(eventually([&] { return docker_.count("GET /_ping") >= 2; }));
  // Back without starting it again (no restart policy): the engine's own stop is its end.
  docker_.comeBack();
  ASSERT_TRUE(ended());
  const WaitOutcome out = outcome_.get();
  EXPECT_FALSE(out.error.has_value());
  EXPECT_EQ(out.exit_code, 143);
  EXPECT_EQ(*returns_, 0);
}

TEST_F(ContainerEndWait, ACancelDuringAnOutageLeavesTheContainerAlone) {
  startWait();
  docker_.goAway(false);
  ASSERT_TRUE(eventually([&] { return docker_.count("GET /_ping") >= 2; }));
  ctx_.cancel();
  ASSERT_TRUE(ended());
  const WaitOutcome out = outcome_.get();
  ASSERT_TRUE(out.error.has_value());
  EXPECT_EQ(out.error->code(), core::Errc::kCancelled);
  EXPECT_EQ(out.exit_code, -1);
  docker_.comeBack();
  EXPECT_EQ(docker_.count("POST /containers/c1/stop"), 0);
  EXPECT_EQ(docker_.count("DELETE /containers/c1"), 0);
}

}  // namespace
}  // namespace agent::docker
