// The job poller's pure parts: in-flight keys of every action, the poll back-off, the run
// parameters built for a "run" job, and the shared in-flight key set.

#include "app/job_poller.hpp"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

namespace agent::app {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// The fixed ID "job-1" makes the fallback visible: an expected key ending in job-1 was built from
// the job's own ID, any other ending from a more specific ID.
client::Job job(std::string action) {
  client::Job j;
  j.id = "job-1";
  j.action = std::move(action);
  return j;
}

TEST(JobPollerKeys, EveryActionHasItsKey) {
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
    // A batch is keyed by the batch ID in its connection info, not by the job ID, so two jobs for
    // batch-7 would collide on run_batch_batch-7.
    client::Job j = job("run_batch");
    j.connection_info = json::parse(R"({"batch_job_id": "batch-7"})").as_object();
    cases.push_back({"run_batch with its batch ID", j, "run_batch_batch-7"});
  }
  cases.push_back({"run_batch without a batch ID", job("run_batch"), "run_batch_job-1"});
  {
    client::Job j = job("run_batch");
    // The number 7 is neither turned into text nor an error: a batch ID of the wrong JSON type
    // counts as absent and the job ID takes its place.
    j.connection_info = json::parse(R"({"batch_job_id": 7})").as_object();
    cases.push_back({"run_batch with a batch ID that is not text", j, "run_batch_job-1"});
  }
  {
    // With all three IDs set the pull ID wins over the deployment and node pair.
    client::Job j = job("pull_model");
    j.pull_id = "pull-3";
    j.deploy_job_id = "dep-1";
    j.node_id = "node-2";
    cases.push_back({"pull_model with a pull ID", j, "pull_model_pull-3"});
  }
  {
    // Without a pull ID the key joins deployment and node. exec_cmds gives the same form, so both
    // actions for one deployment on one node share a key.
    client::Job j = job("pull_model");
    j.deploy_job_id = "dep-1";
    j.node_id = "node-2";
    cases.push_back({"pull_model of a deployment", j, "deploy_exec_dep-1_node-2"});
  }
  {
    // A node alone does not identify a deployment, so the key falls back to the job ID.
    client::Job j = job("pull_model");
    j.node_id = "node-2";
    cases.push_back({"pull_model with a node but no deployment", j, "pull_model_job-1"});
  }
  cases.push_back({"pull_model with neither", job("pull_model"), "pull_model_job-1"});
  {
    // An artifact makes exec_cmds follow the pull_model order, in which the pull ID comes first.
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
    // The last step of the pull_model order: no pull ID and no deployment leave the job ID, under
    // the pull_model_ prefix rather than one of its own.
    client::Job j = job("exec_cmds");
    j.artifact_id = "art-9";
    cases.push_back({"exec_cmds with an artifact only", j, "pull_model_job-1"});
  }
  {
    // The pull ID is set here but ignored, because without an artifact only the deployment and
    // node count.
    client::Job j = job("exec_cmds");
    j.pull_id = "pull-3";
    j.deploy_job_id = "dep-1";
    j.node_id = "node-2";
    cases.push_back({"exec_cmds without an artifact", j, "deploy_exec_dep-1_node-2"});
  }
  // Empty IDs still leave both separators, and there is no fallback to the job ID. All exec_cmds
  // jobs without any of these IDs therefore share this one key.
  cases.push_back({"exec_cmds without anything", job("exec_cmds"), "deploy_exec__"});
  // An action without a key gives no value at all, which differs from an empty key.
  cases.push_back({"stop", job("stop"), std::nullopt});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(inFlightKey(c.job), c.want);
  }
}

TEST(JobPollerBackoff, StartsAtTheIntervalDoublesAndStopsAtFiveMinutes) {
  std::vector<std::chrono::nanoseconds> seen;
  std::chrono::nanoseconds backoff{0};
  for (int i = 0; i < 7; ++i) {
    // Each result is the next call's input, as zero means that no back-off is running yet. From 30
    // s the doubling gives 60, 120 and 240; 480 is then cut to 300, where it stays.
    backoff = nextPollBackoff(backoff, 30s);
    seen.push_back(backoff);
  }
  EXPECT_THAT(seen, ::testing::ElementsAre(30s, 60s, 120s, 240s, 300s, 300s, 300s));

  EXPECT_EQ(nextPollBackoff(0ns, 10s), 10s);
  EXPECT_EQ(nextPollBackoff(7s, 10s), 14s);  // doubling ignores the interval once running
  // The cap holds for the first step too: an interval of 600 s starts at 300 s.
  EXPECT_EQ(nextPollBackoff(0ns, 10min), 300s);
  EXPECT_EQ(nextPollBackoff(299s, 10s), 300s);
}

TEST(JobPollerRunParams, CarriesTheJobWithTheHostsSettings) {
  client::Job j = job("run");
  j.image = "registry.local/model@sha256:" + std::string(64, 'c');
  // Differs on purpose from the command passed to runJobSpec, which is the one expected in the
  // result.
  j.command = std::vector<std::string>{"resolved", "elsewhere"};
  j.env = std::map<std::string, std::string>{{"A", "1"}, {"ORVANE_DEVBOX", "0"}};
  // The LL suffix keeps the shift out of 32-bit int, which 8 GiB would overflow.
  j.memory_bytes = 8LL << 30;
  j.cpus = 3.5;
  j.use_gpu = true;
  j.exposed_ports = std::map<std::string, std::string>{{"8000/tcp", ""}, {"11434", "11434"}};
  j.max_runtime_sec = 3600;
  j.checkpoint_uri = "s3://bucket/ckpt";
  j.workspace_host_path = "/srv/workspaces/job-1";
  j.network_mode = "host";

  config::Config cfg;
  cfg.docker_network = "orvane-tenant";
  client::Policy policy;
  policy.max_tenant_disk_mbps = 120.5;
  // Availability and count come from the host's GPU facts, while use_gpu is the job's own request;
  // the result carries them separately.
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
  want.max_tenant_disk_mbps = 120.5;
  want.workspace_host_path = "/srv/workspaces/job-1";
  want.gpu_count = 2;
  // Whole specs are compared, so a field not set in the expected value must also be left at its
  // default by runJobSpec.
  EXPECT_EQ(runJobSpec(j, {"python", "serve.py"}, cfg, policy, gpus), want);
}

TEST(JobPollerRunParams, UnsetValuesStayEmpty) {
  struct Case {
    const char* name;
    std::int64_t max_runtime_sec;
    std::chrono::seconds want;
  };
  // Zero and negative limits both become 0 s, so a negative duration never reaches the spec.
  const std::vector<Case> cases = {
      {"no maximum run time", 0, 0s},
      {"negative maximum run time", -5, 0s},
      {"one second", 1, 1s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client::Job j = job("run");
    j.max_runtime_sec = c.max_runtime_sec;
    config::Config cfg;
    // An empty network name must come through as it is, with no default network put in its place.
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

TEST(JobPollerInFlight, KeysAreTakenOnceAndGiveBackTheirCancelFunction) {
  InFlightKeys keys;
  EXPECT_TRUE(keys.tryInsert("job-1"));
  EXPECT_FALSE(keys.tryInsert("job-1"));
  EXPECT_TRUE(keys.contains("job-1"));
  EXPECT_EQ(keys.size(), 1u);
  // Taking a key removes it and hands back what was stored with it, here an empty function that
  // converts to false.
  EXPECT_FALSE(static_cast<bool>(keys.take("job-1")));  // stored without a cancel function
  EXPECT_FALSE(keys.contains("job-1"));

  int cancelled = 0;
  EXPECT_TRUE(keys.tryInsert("pull_model_p1", [&cancelled] { ++cancelled; }));
  // A second insert keeps the first value.
  EXPECT_FALSE(keys.tryInsert("pull_model_p1", [&cancelled] { cancelled += 100; }));
  auto cancel = keys.take("pull_model_p1");
  ASSERT_TRUE(static_cast<bool>(cancel));
  cancel();
  // Exactly 1 shows that the first function was kept and ran once; the rejected one would have
  // added 100.
  EXPECT_EQ(cancelled, 1);
  EXPECT_FALSE(keys.contains("pull_model_p1"));
  // A second take gives nothing, so a cancel function cannot be handed out twice.
  EXPECT_FALSE(static_cast<bool>(keys.take("pull_model_p1")));
  EXPECT_TRUE(keys.tryInsert("pull_model_p1"));

  EXPECT_TRUE(keys.tryInsert("ckpt_job-2"));
  keys.erase("ckpt_job-2");
  // Erasing an unknown key has no effect, so clean-up need not check first.
  keys.erase("never-there");
  EXPECT_FALSE(keys.contains("ckpt_job-2"));
  // The one key left is pull_model_p1, which was free to be inserted again after it was taken.
  EXPECT_EQ(keys.size(), 1u);
}

TEST(JobPollerInFlight, OnlyOneOfManyConcurrentInsertsWins) {
  InFlightKeys keys;
  // Atomic because all eight threads count their wins here at the same time.
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&keys, &winners] {
      for (int k = 0; k < 200; ++k) {
        if (keys.tryInsert("key-" + std::to_string(k))) ++winners;
      }
    });
  }
  // The threads use the set and the counter by reference, so both are read only after the joins.
  // Of 8 × 200 = 1600 attempts, one per key may succeed.
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 200);
  EXPECT_EQ(keys.size(), 200u);
}

}  // namespace
}  // namespace agent::app
