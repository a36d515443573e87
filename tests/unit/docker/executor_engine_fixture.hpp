#pragma once

// An engine test fixture with an Executor of its own: a managed network private to the run,
// the run's labels on everything it creates, a private relay port registry, no GPUs, and the
// test engine's open-file limit.

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/thread_pool.hpp>

#include "core/async.hpp"
#include "docker/container_create.hpp"
#include "docker/executor.hpp"
#include "netpolicy/relay_ports.hpp"
#include "unit/docker/container_engine_support.hpp"

namespace agent::docker::spec_test {

class ExecutorEngineFixture : public EngineFixture {
 protected:
  // Names the suite's managed network: "orvane-tenant-<tag>-<run id>".
  virtual std::string networkTag() const = 0;

  void SetUp() override {
    EngineFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ExecutorOptions o;
    o.blocking = &pool_;
    o.managed_network = "orvane-tenant-" + networkTag() + "-" + run_id_;
    o.managed_network_labels = labels_;
    o.relay_ports = [this](std::int64_t port) { return relay_ports_.registerPort(port); };
    o.gpu_probe.program = "/nonexistent/nvidia-smi";
    o.container_settings.nofile_limit = 20000;
    o.container_settings.extra_labels = labels_;
    auto created = core::runBlocking(Executor::create(std::move(o), client_));
    ASSERT_TRUE(created) << created.error().message();
    executor_ = *created;
  }

  void TearDown() override {
    executor_.reset();
    EngineFixture::TearDown();
  }

  // The job's container as the executor creates it (on its own job network), started; empty
  // after a failure, which the test has then recorded.
  std::string startedJobContainer(const JobSpec& spec) {
    const core::Context ctx = callCtx();
    auto created = core::runBlocking(createContainer(
        ctx, client_, spec, 0, executor_->containerSettings(), executor_->networkMode()));
    EXPECT_TRUE(created) << created.error().message();
    if (!created) return {};
    auto started = core::runBlocking(client_->containerStart(ctx, *created));
    EXPECT_TRUE(started) << started.error().message();
    return *created;
  }

  boost::asio::thread_pool pool_{1};
  netpolicy::RelayPortRegistry relay_ports_;
  std::shared_ptr<Executor> executor_;
};

}  // namespace agent::docker::spec_test
