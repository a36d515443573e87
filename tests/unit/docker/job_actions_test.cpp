// The run parameters the "run" action builds from a platform job.

#include "docker/job_actions.hpp"

#include <chrono>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace agent::docker {
namespace {

using namespace std::chrono_literals;

// Fills in only the ID and the action; everything else keeps its default, so each test shows just
// the values it depends on.
client::Job job(std::string action) {
  client::Job j;
  j.id = "job-1";
  j.action = std::move(action);
  return j;
}

TEST(RunJobSpec, CarriesTheJobWithTheHostsSettings) {
  client::Job j = job("run");
  j.image = "registry.local/model@sha256:" + std::string(64, 'c');
  // Differs on purpose from the command passed to runJobSpec below. The spec must carry the
  // argument and not the job's own list.
  j.command = std::vector<std::string>{"resolved", "elsewhere"};
  j.env = std::map<std::string, std::string>{{"A", "1"}, {"ORVANE_DEVBOX", "0"}};
  // 8 GiB, or 8589934592 bytes; the LL suffix keeps the shift from overflowing a 32-bit int.
  j.memory_bytes = 8LL << 30;
  j.cpus = 3.5;
  j.use_gpu = true;
  j.exposed_ports = std::map<std::string, std::string>{{"8000/tcp", ""}, {"11434", "11434"}};
  j.max_runtime_sec = 3600;
  j.checkpoint_uri = "s3://bucket/ckpt";
  // The checksum arrives inside the connection info object and must come out as a field of its
  // own, checkpoint_sha256.
  j.connection_info = boost::json::object{{"checkpoint_sha256", std::string(64, 'b')}};
  j.workspace_host_path = "/srv/workspaces/job-1";
  j.network_mode = "host";

  config::Config cfg;
  cfg.docker_network = "orvane-tenant";
  client::Policy policy;
  policy.max_tenant_disk_mbps = 120.5;
  telemetry::GPUInfo gpus;
  gpus.available = true;
  gpus.count = 2;

  docker::JobSpec want;
  want.job_id = "job-1";
  want.image = j.image;
  want.command = {"python", "serve.py"};
  want.env = {{"A", "1"}, {"ORVANE_DEVBOX", "0"}};
  want.memory_bytes = 8LL << 30;
  want.cpus = 3.5;
  want.use_gpu = true;
  want.gpu_available = true;
  want.exposed_ports = {{"8000/tcp", ""}, {"11434", "11434"}};
  want.max_runtime = 3600s;
  want.network_mode = "orvane-tenant";  // the job's own network mode is never used
  want.checkpoint_uri = "s3://bucket/ckpt";
  want.checkpoint_sha256 = std::string(64, 'b');
  want.max_tenant_disk_mbps = 120.5;
  want.workspace_host_path = "/srv/workspaces/job-1";
  want.gpu_count = 2;
  // The whole spec is compared at once, so a field that is set but not listed above fails the test
  // too.
  EXPECT_EQ(runJobSpec(j, {"python", "serve.py"}, cfg, policy, gpus), want);
}

TEST(RunJobSpec, UnsetValuesStayEmpty) {
  struct Case {
    const char* name;
    std::int64_t max_runtime_sec;
    std::chrono::seconds want;
  };
  // Zero and negative values both mean no limit. 9'300'000'000 seconds is 9.3e18 nanoseconds, more
  // than the roughly 9.22e18 a signed 64-bit count can hold, so converting it without the cap
  // would overflow.
  const std::vector<Case> cases = {
      {"no maximum run time", 0, 0s},
      {"negative maximum run time", -5, 0s},
      {"one second", 1, 1s},
      // Far beyond what a deadline can hold: clamped, never overflowing.
      {"huge maximum run time", 9'300'000'000LL, std::chrono::seconds(kMaxRuntimeSecCap)},
      {"largest value", std::numeric_limits<std::int64_t>::max(),
       std::chrono::seconds(kMaxRuntimeSecCap)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client::Job j = job("run");
    j.max_runtime_sec = c.max_runtime_sec;
    config::Config cfg;
    // Set explicitly so the result does not hang on the config's default. The empty name must pass
    // through; runJobSpec puts no default network in its place.
    cfg.docker_network = "";
    const docker::JobSpec spec = runJobSpec(j, {}, cfg, client::Policy{}, telemetry::GPUInfo{});
    EXPECT_EQ(spec.max_runtime, c.want);
    // No policy yet: no disk rate limit. No GPU facts: none available.
    EXPECT_EQ(spec.max_tenant_disk_mbps, 0);
    EXPECT_FALSE(spec.gpu_available);
    EXPECT_EQ(spec.gpu_count, 0);
    EXPECT_TRUE(spec.env.empty());
    EXPECT_TRUE(spec.exposed_ports.empty());
    EXPECT_TRUE(spec.command.empty());
    EXPECT_EQ(spec.network_mode, "");
  }
}

}  // namespace
}  // namespace agent::docker
