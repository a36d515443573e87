// The executor against the real Docker engine: the managed tenant network, pause and unpause,
// process lists with children and execs, memory statistics, shutdown that preserves containers,
// label-checked removal by name and GPU index release. Skipped (failed under CI=true) when no
// engine answers or the test image is missing; every object made here carries a per-run label
// and is removed in TearDown.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>

#include "core/async.hpp"
#include "core/crypto.hpp"
#include "docker/container_create.hpp"
#include "docker/executor.hpp"

namespace agent::docker {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;

// Each test uses an Executor for the operation under check and a plain engine client to make
// containers and networks and to read back their real state. SetUp connects, pings, looks for the
// image and then draws a run id, which goes into labels and network names. Containers made through
// the client are unknown to the executor until trackJob ties them to a job ID. Asynchronous calls
// are driven to their end with runBlocking, and effects that take time are polled with eventually.
// TearDown finds what is left by its run label and removes containers before networks.
constexpr const char* kImage = "tb-busybox:1";
constexpr const char* kRunLabel = "orvane.test.executor-run";

// Only the exact text "true" counts; CI=1 or an unset variable leaves the tests skippable.
bool underCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// The kernel separates and ends the arguments with NUL bytes, so "sleep\0" followed by "101\0"
// comes back as "sleep 101". A process that has already gone gives an empty string, because the
// file cannot be opened.
std::string cmdline(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (auto& ch : text) {
    if (ch == '\0') ch = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// Gives engine calls a time limit, so that an engine that stops answering fails the test instead
// of hanging it.
core::Context callCtx(std::chrono::seconds limit = 30s) {
  return core::Context().withTimeout(limit);
}

// Polls `pred` until it holds or 5 s have passed.
bool eventually(const std::function<bool()>& pred) {
  // The steady clock is unaffected by changes to the system time. The predicate runs before the
  // deadline check, so it is tried at least once and again after the last sleep. Time spent inside
  // the predicate is not cut short, so the total can exceed 5 s.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

class EngineIntegrationExecutor : public ::testing::Test {
 protected:
  void SetUp() override {
    auto client = engine::Client::fromEnvironment();
    // Holds the first check that failed, in the order client, ping, image; it stays empty when the
    // engine can be used.
    std::string reason;
    if (!client) {
      reason = "docker client: " + client.error().message();
    } else {
      client_ = *client;
      const core::Context ping_ctx = callCtx(3s);
      auto ping = core::runBlocking(client_->ping(ping_ctx));
      if (!ping) {
        reason = "no Docker engine answers (start it with scripts/test-services.sh start): " +
                 ping.error().message();
      } else if (auto image = core::runBlocking(client_->imageInspect(ping_ctx, kImage)); !image) {
        reason = std::string("test image ") + kImage +
                 " is missing (build it with scripts/test-images.sh): " + image.error().message();
      }
    }
    if (!reason.empty()) {
      // Either macro returns from SetUp here, which leaves ready_ false and makes TearDown do
      // nothing.
      if (underCi()) {
        FAIL() << reason;
      } else {
        GTEST_SKIP() << reason;
      }
    }
    auto token = core::randomToken();
    ASSERT_TRUE(token);
    run_id_ = token->substr(0, 10);
    removeStaleContainers();
    // Set last, because TearDown needs both a connected client and a run id to build its filter.
    ready_ = true;
  }

  void TearDown() override {
    if (!ready_) return;
    removeLabelled(std::string(kRunLabel) + "=" + run_id_);
  }

  // Containers of earlier runs that ended without their tear-down (old enough not to belong to
  // a test running beside this one).
  void removeStaleContainers() {
    const core::Context ctx = callCtx(60s);
    engine::ListContainersOptions opts;
    opts.all = true;
    // A label filter with a key and no value matches every run's containers, which is why the age
    // check below is needed.
    opts.filters = {{"label", {kRunLabel}}};
    auto containers = core::runBlocking(client_->containerList(ctx, opts));
    if (!containers) return;
    // Creation times are compared in Unix seconds with a margin of 900: at time 10000 the cutoff
    // is 9100, so a container made at 9000 is removed and one made at 9500 stays.
    const std::int64_t cutoff = static_cast<std::int64_t>(std::time(nullptr)) - 15 * 60;
    for (const auto& c : *containers) {
      if (c.created < cutoff)
        (void)core::runBlocking(client_->containerRemove(ctx, c.id, true, true));
    }
  }

  // Takes a "key=value" label filter. Containers go first because the engine refuses to remove a
  // network that still has containers attached.
  void removeLabelled(const std::string& filter) {
    const core::Context ctx = callCtx(60s);
    engine::ListContainersOptions opts;
    opts.all = true;
    opts.filters = {{"label", {filter}}};
    if (auto containers = core::runBlocking(client_->containerList(ctx, opts))) {
      for (const auto& c : *containers) {
        auto removed = core::runBlocking(client_->containerRemove(ctx, c.id, true, true));
        // An object that vanished between the listing and the removal is already in the wanted
        // state, so not-found is accepted; any other error fails the test.
        EXPECT_TRUE(removed || removed.error().code() == core::Errc::kNotFound)
            << removed.error().message();
      }
    }
    engine::Filters net_filters{{"label", {filter}}};
    if (auto networks = core::runBlocking(client_->networkList(ctx, net_filters))) {
      for (const auto& n : *networks) {
        auto removed = core::runBlocking(client_->networkRemove(ctx, n.id));
        EXPECT_TRUE(removed || removed.error().code() == core::Errc::kNotFound)
            << removed.error().message();
      }
    }
  }

  Labels runLabels() const { return {{kRunLabel, run_id_}}; }
  // Stays the same throughout one test, so a second executor meets the first one's network, while
  // the run id keeps parallel runs apart.
  std::string managedNetwork() const { return "orvane-tenant-it-" + run_id_; }

  // The run label on the network lets TearDown find it. The GPU probe points at a program that
  // does not exist, so the results do not depend on the host's GPUs. The executor gets a pointer
  // to pool_ and a callback that uses this fixture, so it must not outlive the test object.
  ExecutorOptions options() {
    ExecutorOptions o;
    o.blocking = &pool_;
    o.managed_network = managedNetwork();
    o.managed_network_labels = runLabels();
    o.relay_ports = [this](std::int64_t port) { return relay_ports_.registerPort(port); };
    o.gpu_probe.program = "/nonexistent/nvidia-smi";
    return o;
  }

  // Returns null after recording the failure, so callers must assert on the pointer before using
  // it.
  std::shared_ptr<Executor> makeExecutor(ExecutorOptions o) {
    auto created = core::runBlocking(Executor::create(std::move(o), client_));
    EXPECT_TRUE(created.has_value()) << created.error().message();
    return created ? *created : nullptr;
  }

  // Creates (and unless `start` is false starts) a busybox container with the run label.
  std::string container(const std::vector<std::string>& cmd, bool start = true,
                        const std::string& name = "", const Labels& extra_labels = {}) {
    engine::ContainerConfig cfg;
    cfg.image = kImage;
    cfg.cmd = cmd;
    cfg.labels = runLabels();
    // Applied after the run label, so an extra label with the same key would replace it and hide
    // the container from TearDown.
    for (const auto& [k, v] : extra_labels) cfg.labels[k] = v;
    engine::CreateContainerRequest req;
    req.name = name;
    req.config = engine::containerConfigJson(cfg);
    // Keeps these containers off the managed network, which the tests examine separately.
    req.host_config["NetworkMode"] = "none";
    const core::Context ctx = callCtx();
    auto created = core::runBlocking(client_->containerCreate(ctx, std::move(req)));
    EXPECT_TRUE(created) << created.error().message();
    // A failed creation gives an empty ID, which the callers assert against. A failed start is
    // recorded too, but the ID is still returned.
    if (!created) return {};
    if (start) {
      auto started = core::runBlocking(client_->containerStart(ctx, created->id));
      EXPECT_TRUE(started) << started.error().message();
    }
    return created->id;
  }

  // Asks the engine directly, so tests can compare the executor's answers with the container's
  // real state. If the inspection fails, the failure is recorded and a default state is returned.
  engine::ContainerState state(const std::string& id) {
    const core::Context ctx = callCtx();
    auto inspected = core::runBlocking(client_->containerInspect(ctx, id));
    EXPECT_TRUE(inspected) << inspected.error().message();
    return inspected ? inspected->state : engine::ContainerState{};
  }

  std::shared_ptr<engine::Client> client_;
  boost::asio::thread_pool pool_{1};
  netpolicy::RelayPortRegistry relay_ports_;
  std::string run_id_;
  bool ready_ = false;
};

TEST_F(EngineIntegrationExecutor, CreateEnsuresAnInternalTenantNetwork) {
  auto executor = makeExecutor(options());
  ASSERT_TRUE(executor);
  EXPECT_EQ(executor->networkMode(), managedNetwork());
  const core::Context ctx = callCtx();
  auto info = core::runBlocking(client_->networkInspect(ctx, managedNetwork()));
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_TRUE(info->internal);
  EXPECT_EQ(info->driver, "bridge");
  EXPECT_FALSE(info->enable_ipv6);

  // A second executor finds the same network.
  auto again = makeExecutor(options());
  ASSERT_TRUE(again);
  // The engine's name filter also matches parts of names, so the loop below counts exact matches
  // only.
  engine::Filters by_name{{"name", {managedNetwork()}}};
  auto listed = core::runBlocking(client_->networkList(ctx, by_name));
  ASSERT_TRUE(listed);
  int exact = 0;
  for (const auto& n : *listed) exact += n.name == managedNetwork() ? 1 : 0;
  EXPECT_EQ(exact, 1);

  // A network of that name that lets traffic out stops creation.
  engine::NetworkCreateOptions open;
  // The internal option is left at its default, which makes this the kind of network the executor
  // must refuse. The run label still gets it removed in TearDown.
  open.name = "orvane-tenant-open-" + run_id_;
  open.labels = runLabels();
  ASSERT_TRUE(core::runBlocking(client_->networkCreate(ctx, open)));
  ExecutorOptions o = options();
  o.managed_network = open.name;
  auto refused = core::runBlocking(Executor::create(std::move(o), client_));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "secure tenant network unavailable: existing network " +
                                           open.name + " is not internal");
}

TEST_F(EngineIntegrationExecutor, CreateMakesTheOrvaneTenantNetwork) {
  // With the production name: made here (labelled, so the tear-down removes it) unless it
  // already existed, in which case it is left as it was.
  ExecutorOptions o = options();
  o.managed_network = std::string(kTenantNetworkName);
  auto executor = makeExecutor(std::move(o));
  ASSERT_TRUE(executor);
  // Compared with the literal and not the constant, so a change to the constant's value fails
  // here.
  EXPECT_EQ(executor->networkMode(), "orvane-tenant");
  const core::Context ctx = callCtx();
  auto info = core::runBlocking(client_->networkInspect(ctx, "orvane-tenant"));
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_TRUE(info->internal);
}

TEST_F(EngineIntegrationExecutor, PausesAndUnpausesATrackedContainer) {
  auto executor = makeExecutor(options());
  ASSERT_TRUE(executor);
  const std::string id = container({"sleep", "100"});
  ASSERT_FALSE(id.empty());
  // The false and the 0 track the job without a GPU; the GPU test at the end passes true with a
  // real index.
  executor->trackJob("job-pause", id, false, 0, {}, false);
  const core::Context ctx = callCtx();

  EXPECT_FALSE(core::runBlocking(executor->isJobPaused(ctx, "job-pause")));
  auto paused = core::runBlocking(executor->pauseJob(ctx, "job-pause"));
  ASSERT_TRUE(paused.has_value()) << paused.error().message();
  EXPECT_TRUE(core::runBlocking(executor->isJobPaused(ctx, "job-pause")));
  // The engine's own view is checked as well, so a pause noted only inside the executor would not
  // pass.
  EXPECT_TRUE(state(id).paused);

  auto unpaused = core::runBlocking(executor->unpauseJob(ctx, "job-pause"));
  ASSERT_TRUE(unpaused.has_value()) << unpaused.error().message();
  EXPECT_FALSE(core::runBlocking(executor->isJobPaused(ctx, "job-pause")));
  EXPECT_TRUE(state(id).running);

  // A second unpause must be an error with its own code, which lets callers tell "not paused" from
  // other failures.
  auto again = core::runBlocking(executor->unpauseJob(ctx, "job-pause"));
  ASSERT_FALSE(again.has_value());
  EXPECT_THAT(again.error().message(), HasSubstr("is not paused"));
  EXPECT_EQ(again.error().code(), core::Errc::kNotPaused);

  auto unknown = core::runBlocking(executor->pauseJob(ctx, "job-unknown"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "job not running: job-unknown");
}

TEST_F(EngineIntegrationExecutor, ContainerPidsIncludeChildrenAndExecs) {
  auto executor = makeExecutor(options());
  ASSERT_TRUE(executor);
  // The sleeps have different lengths so that each process can be recognised by its command line.
  const std::string id = container({"sh", "-c", "sleep 101 & sleep 102"});
  ASSERT_FALSE(id.empty());
  executor->trackJob("job-pids", id, false, 0, {}, false);
  const int main_pid = state(id).pid;
  ASSERT_GT(main_pid, 0);

  // Reads the executor's current pids and turns each into its command line. The pointer may be
  // null when only the texts are wanted. A failed call yields an empty list, but it has also
  // recorded a failure that later polls cannot undo.
  auto commands = [&](std::vector<int>* pids_out) {
    const core::Context ctx = callCtx();
    auto pids = core::runBlocking(executor->containerPids(ctx, "job-pids"));
    EXPECT_TRUE(pids.has_value()) << pids.error().message();
    std::vector<std::string> out;
    if (!pids) return out;
    if (pids_out) *pids_out = *pids;
    for (int pid : *pids) out.push_back(cmdline(pid));
    return out;
  };
  std::vector<int> pids;
  std::vector<std::string> seen;
  // The shell may not have started its child when the container start returns, hence the polling.
  // `pids` and `seen` come from the same pass, so the checks below look at one snapshot.
  ASSERT_TRUE(eventually([&] {
    seen = commands(&pids);
    return std::find(seen.begin(), seen.end(), "sleep 101") != seen.end();
  })) << ::testing::PrintToString(seen);
  EXPECT_THAT(pids, Contains(main_pid));
  // At least the main process and "sleep 101"; no exact count is required.
  EXPECT_GE(pids.size(), 2u);

  // A process started by an exec is not a child of the main process, and still counts.
  engine::ExecConfig exec;
  exec.cmd = {"sleep", "103"};
  exec.attach_stdout = false;
  exec.attach_stderr = false;
  const core::Context ctx = callCtx();
  auto exec_id = core::runBlocking(client_->execCreate(ctx, id, exec));
  ASSERT_TRUE(exec_id) << exec_id.error().message();
  ASSERT_TRUE(core::runBlocking(client_->execStartDetached(ctx, *exec_id)));
  EXPECT_TRUE(eventually([&] {
    seen = commands(nullptr);
    return std::find(seen.begin(), seen.end(), "sleep 103") != seen.end();
  })) << ::testing::PrintToString(seen);

  // Processes outside the container are never listed.
  EXPECT_THAT(seen, ::testing::Not(Contains(cmdline(static_cast<int>(::getpid())))));
}

TEST_F(EngineIntegrationExecutor, TenantStatsCountsContainerMemory) {
  auto executor = makeExecutor(options());
  ASSERT_TRUE(executor);
  const core::Context ctx = callCtx();
  // Nothing is tracked yet, so the memory figure must be 0 whatever else runs on this engine.
  auto idle = core::runBlocking(executor->tenantStats(ctx));
  EXPECT_EQ(idle.ram_used_mb, 0);
  EXPECT_EQ(idle.gpu_util_pct, 0);
  EXPECT_EQ(idle.gpu_mem_used_mb, 0);

  // Writing 20,000,000 bytes is about 19 MiB, well above the 10 that the poll waits for. The final
  // sleep keeps the container alive while it is measured.
  const std::string id =
      container({"sh", "-c", "head -c 20000000 /dev/zero > /tmp/fill && echo filled && sleep 100"});
  ASSERT_FALSE(id.empty());
  executor->trackJob("job-mem", id, false, 0, {}, false);
  telemetry::TenantStats stats;
  EXPECT_TRUE(eventually([&] {
    // A new context for each poll gives every call its full time limit.
    const core::Context c = callCtx();
    stats = core::runBlocking(executor->tenantStats(c));
    return stats.ram_used_mb >= 10;
  })) << "ram_used_mb="
      << stats.ram_used_mb;
  EXPECT_GT(stats.ram_used_mb, 0);
  // No nvidia-smi: no GPU figures, whatever the processes.
  EXPECT_EQ(stats.gpu_util_pct, 0);
  EXPECT_EQ(stats.gpu_mem_used_mb, 0);
}

TEST_F(EngineIntegrationExecutor, ShutdownPreserveLeavesContainersAsTheyWere) {
  auto executor = makeExecutor(options());
  ASSERT_TRUE(executor);
  const std::string running = container({"sleep", "100"});
  const std::string paused = container({"sleep", "100"});
  ASSERT_FALSE(running.empty());
  ASSERT_FALSE(paused.empty());
  executor->trackJob("job-running", running, false, 0, {}, false);
  executor->trackJob("job-paused", paused, false, 0, {}, false);
  const core::Context ctx = callCtx();
  // One job is paused before the shutdown and the other left running, so both kinds of change, a
  // stop and an unpause, would be noticed.
  ASSERT_TRUE(core::runBlocking(executor->pauseJob(ctx, "job-paused")));

  executor->shutdownPreserve();

  auto r = state(running);
  EXPECT_TRUE(r.running);
  EXPECT_FALSE(r.paused);
  auto p = state(paused);
  EXPECT_TRUE(p.paused);
  // Both jobs are still tracked: the shutdown forgets neither of them.
  EXPECT_EQ(executor->activeCount(), 2);
  // The executor still works afterwards, on fresh connections.
  EXPECT_TRUE(core::runBlocking(executor->isJobPaused(ctx, "job-paused")));
}

TEST_F(EngineIntegrationExecutor, RemovesAContainerByNameOnlyForItsOwnJob) {
  auto executor = makeExecutor(options());
  ASSERT_TRUE(executor);
  // Job IDs "x.<run>" and "x-<run>" share one container name; the container is x-<run>'s.
  const std::string owner = "x-" + run_id_;
  const std::string other = "x." + run_id_;
  // Checks the premise first: with two different names, the call for `other` would find no
  // container and the label check would not be reached.
  ASSERT_EQ(containerName(owner), containerName(other));
  // The name alone fits both jobs; the job ID label is what marks this container as the owner's.
  const std::string id =
      container({"sleep", "100"}, true, containerName(owner), {{std::string(kLabelJobId), owner}});
  ASSERT_FALSE(id.empty());
  const core::Context ctx = callCtx();

  auto refused = core::runBlocking(executor->removeJobContainerByName(ctx, other));
  ASSERT_FALSE(refused.has_value());
  // The container is found but belongs to another job, so the call reports a conflict and leaves
  // it running.
  EXPECT_EQ(refused.error().code(), core::Errc::kConflict);
  EXPECT_TRUE(state(id).running);

  auto removed = core::runBlocking(executor->removeJobContainerByName(ctx, owner));
  ASSERT_TRUE(removed.has_value()) << removed.error().message();
  EXPECT_EQ(*removed, Executor::RemoveOutcome::kRemoved);
  auto gone = core::runBlocking(client_->containerInspect(ctx, id));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().code(), core::Errc::kNotFound);

  // Removing it again is a success with the outcome kAbsent, not an error, so a caller can repeat
  // the removal.
  auto absent = core::runBlocking(executor->removeJobContainerByName(ctx, owner));
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(*absent, Executor::RemoveOutcome::kAbsent);
}

TEST_F(EngineIntegrationExecutor, GpuIndexOfAnExitedContainerIsFreedButNotOfACreatedOne) {
  auto executor = makeExecutor(options());
  ASSERT_TRUE(executor);
  // The three containers cover the states that matter here: created but never started, finished,
  // and running until it is paused below.
  const std::string created = container({"sleep", "100"}, false);
  const std::string exited = container({"true"});
  const std::string paused = container({"sleep", "100"});
  ASSERT_FALSE(created.empty());
  ASSERT_FALSE(exited.empty());
  ASSERT_FALSE(paused.empty());
  const core::Context ctx = callCtx();
  // Without this wait, "true" might still be running during the allocation and its index would
  // rightly count as in use.
  auto waited = core::runBlocking(client_->containerWait(ctx, exited, "not-running"));
  ASSERT_TRUE(waited) << waited.error().message();
  // Jobs are tracked on indexes 0, 1 and 2, so none of the three is free until the allocation
  // looks at the containers' states.
  executor->trackJob("gpu-created", created, true, 0, {}, false);
  executor->trackJob("gpu-exited", exited, true, 1, {}, false);
  executor->trackJob("gpu-paused", paused, true, 2, {}, false);
  ASSERT_TRUE(core::runBlocking(executor->pauseJob(ctx, "gpu-paused")));

  // The lock is taken before the allocation, and the guard holds it until the test ends.
  auto guard = core::runBlocking(executor->lockGpuAllocation(ctx));
  ASSERT_TRUE(guard.has_value());
  auto index = core::runBlocking(executor->allocateGpuIndex(ctx, -1, 3));
  ASSERT_TRUE(index.has_value()) << index.error().message();
  // Index 1 can be handed out only because its container has exited. Index 0 stays taken although
  // its container is not running yet, and index 2 because a paused container still holds its GPU.
  EXPECT_EQ(*index, 1);
  // The allocation also drops the exited job from the running ones, while the created and paused
  // jobs stay.
  EXPECT_FALSE(executor->isRunning("gpu-exited"));
  EXPECT_TRUE(executor->isRunning("gpu-created"));
  EXPECT_TRUE(executor->isRunning("gpu-paused"));
}

}  // namespace
}  // namespace agent::docker
