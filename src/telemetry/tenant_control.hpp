#pragma once

// The narrow view of the container executor that the heartbeat loop and shutdown act through.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/error.hpp"
#include "telemetry/snapshot.hpp"

namespace agent::telemetry {

class TenantControl {
 public:
  virtual ~TenantControl() = default;

  // IDs of the jobs whose containers run (paused ones included), in the executor's order.
  virtual std::vector<std::string> runningJobIds() = 0;
  // Jobs counted against capacity (running plus starting).
  virtual int activeJobCount() = 0;
  virtual int runningCount() = 0;
  // True for always-on jobs and for every job during its first minutes (may ask the engine).
  virtual boost::asio::awaitable<bool> skipIdlePause(core::Context ctx, std::string job_id) = 0;
  // Whether the job's container is paused on the engine right now.
  virtual boost::asio::awaitable<bool> isContainerPaused(core::Context ctx, std::string job_id) = 0;
  virtual boost::asio::awaitable<core::Result<void>> pauseJob(core::Context ctx,
                                                              std::string job_id) = 0;
  // An error whose text contains "is not paused" means the container was running already.
  virtual boost::asio::awaitable<core::Result<void>> unpauseJob(core::Context ctx,
                                                                std::string job_id) = 0;
  // The tenants' use of GPU and memory, over every process of their containers.
  virtual boost::asio::awaitable<TenantStats> tenantStats(core::Context ctx) = 0;
  // Host ports published for running jobs, as text.
  virtual std::vector<std::string> publishedHostPorts() = 0;
};

// The executor stand-in while no container runtime is wired: no jobs, nothing to do.
class NoTenants final : public TenantControl {
 public:
  std::vector<std::string> runningJobIds() override { return {}; }
  int activeJobCount() override { return 0; }
  int runningCount() override { return 0; }
  boost::asio::awaitable<bool> skipIdlePause(core::Context, std::string) override {
    co_return false;
  }
  boost::asio::awaitable<bool> isContainerPaused(core::Context, std::string) override {
    co_return false;
  }
  boost::asio::awaitable<core::Result<void>> pauseJob(core::Context, std::string job_id) override {
    co_return core::failf(core::Errc::kNotFound, "no running job {}", job_id);
  }
  boost::asio::awaitable<core::Result<void>> unpauseJob(core::Context,
                                                        std::string job_id) override {
    co_return core::failf(core::Errc::kNotFound, "no running job {}", job_id);
  }
  boost::asio::awaitable<TenantStats> tenantStats(core::Context) override {
    co_return TenantStats{};
  }
  std::vector<std::string> publishedHostPorts() override { return {}; }
};

}  // namespace agent::telemetry
