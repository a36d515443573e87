#pragma once

// The real Docker engine with an executor of the test's own (see ExecutorEngineFixture), an
// io_context thread for direct-transfer servers, stand-in dumpers and a Checkpointer.

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "checkpoint/checkpointer.hpp"
#include "core/task_group.hpp"
#include "unit/checkpoint/test_support.hpp"
#include "unit/docker/executor_engine_fixture.hpp"

namespace agent::checkpoint::testing {

template <typename Base>
class CheckpointEngineBase : public Base {
 protected:
  CheckpointEngineBase() : runner_([this] { io_.run(); }) {}

  void TearDown() override {
    for (auto& s : stops_) s();
    EXPECT_TRUE(tasks_.waitIdleBlocking(std::chrono::seconds(5)));
    work_.reset();
    io_.stop();
    runner_.join();
    Base::TearDown();
  }

  // With the stand-ins first on the search path, or with the process PATH alone.
  std::shared_ptr<Checkpointer> checkpointer(bool stand_ins = true,
                                             std::shared_ptr<const Storage> storage = nullptr) {
    CheckpointSettings s;
    s.data_dir = data_.path();
    s.blocking = &this->pool_;
    s.tasks = &tasks_;
    s.register_port = [this](std::int64_t p) { return this->relay_ports_.registerPort(p); };
    if (stand_ins) s.tools.search_path = stand_ins_.searchPath();
    return std::make_shared<Checkpointer>(s, this->client_, std::move(storage));
  }

  template <typename T>
  T run(boost::asio::awaitable<T> aw) {
    return boost::asio::co_spawn(io_, std::move(aw), boost::asio::use_future).get();
  }

  // A running busybox container registered under a job ID of the run; its container ID.
  std::string trackedJob(const std::string& job, bool use_gpu = false) {
    const std::string id = this->startHelper("none", {"sleep", "300"});
    if (!id.empty()) this->executor_->trackJob(job, id, use_gpu, 0, {}, false);
    return id;
  }

  docker::engine::ContainerState state(const std::string& id) {
    auto inspected = core::runBlocking(this->client_->containerInspect(Base::callCtx(), id));
    EXPECT_TRUE(inspected) << inspected.error().message();
    return inspected ? inspected->state : docker::engine::ContainerState{};
  }

  void keepStop(const std::function<void()>& stop) {
    if (stop) stops_.push_back(stop);
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      io_.get_executor()};
  std::thread runner_;
  core::TaskGroup tasks_{io_.get_executor(), "checkpoint-engine-test"};
  TempDir data_;
  StandIns stand_ins_;
  std::vector<std::function<void()>> stops_;
};

using CheckpointEngineFixture = CheckpointEngineBase<docker::spec_test::ExecutorEngineFixture>;

}  // namespace agent::checkpoint::testing
