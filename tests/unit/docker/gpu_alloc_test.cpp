/*
 * Table-driven tests for deciding which GPU a container job gets, from reading the requested index
 * to settling it against jobs already placed. Pure decisions are checked row by row; the allocator
 * is then run with a scripted state lookup, and finally against containers on a live engine. In
 * the allocator, tracked jobs go through the lookup, holders that still count block their index,
 * stale ones are reported by job ID, and the remaining choice follows the same rules as the plain
 * index chooser. The recurring rule is that a holder whose state is uncertain keeps its GPU.
 */
#include "docker/gpu_alloc.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/async.hpp"
#include "telemetry/gpu_info.hpp"
#include "unit/docker/container_engine_support.hpp"

namespace agent::docker {
namespace {

namespace json = boost::json;

// The value is trimmed and may carry a plus sign, so " 1 " gives 1 and "+2" gives 2. Text that is
// not a whole number, such as "1.0", falls back to -1, as does 99999999999, which does not fit a
// 32-bit int. An unset variable and an explicit "-1" are therefore indistinguishable to the
// caller.
TEST(GpuDeviceIndexTest, ExplicitRequestOrMinusOne) {
  struct Case {
    std::optional<std::string> value;
    int index;
  };
  const std::vector<Case> cases = {
      {std::nullopt, -1}, {"0", 0},  {" 1 ", 1},  {"+2", 2}, {"-1", -1},
      {"-0", 0},          {"x", -1}, {"1.0", -1}, {"", -1},  {"99999999999", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<absent>"));
    JobEnv env;
    // The absent case leaves the key out of the map instead of storing an empty string, so a
    // missing key and "" are tested as separate inputs.
    if (c.value) env["ORVANE_GPU_INDEX"] = *c.value;
    EXPECT_EQ(gpuDeviceIndex(env), c.index);
  }
}

// Index -1 becomes a request by count, which leaves the choice of device to the engine; index 3
// becomes a request by ID with no Count key, because Docker refuses a device request that sets
// both. Comparing parsed JSON makes the check independent of key order.
TEST(GpuDeviceRequestTest, AnyGpuOrOneDevice) {
  EXPECT_EQ(deviceRequestJson(gpuDeviceRequest(-1)),
            json::parse(R"({"Driver":"nvidia","Count":1,"Capabilities":[["gpu"]]})"));
  EXPECT_EQ(deviceRequestJson(gpuDeviceRequest(3)),
            json::parse(R"({"Driver":"nvidia","DeviceIDs":["3"],"Capabilities":[["gpu"]]})"));
}

// Recovers an index from the device requests of a container that already exists. The first ID of
// the first request decides, so {"2", "3"} gives 2. An empty list, a UUID-style ID or a negative
// number gives 0, so the caller gets a usable index instead of an error.
TEST(GpuDeviceRequestTest, IndexOfReattachedContainer) {
  auto req = [](std::vector<std::string> ids) {
    engine::DeviceRequest r;
    r.driver = "nvidia";
    r.device_ids = std::move(ids);
    return r;
  };
  EXPECT_EQ(gpuIndexFromDeviceRequests({}), 0);
  EXPECT_EQ(gpuIndexFromDeviceRequests({req({"2", "3"})}), 2);
  EXPECT_EQ(gpuIndexFromDeviceRequests({req({})}), 0);
  EXPECT_EQ(gpuIndexFromDeviceRequests({req({"GPU-abc"})}), 0);
  EXPECT_EQ(gpuIndexFromDeviceRequests({req({"-4"})}), 0);
  // The first request asks by count and names no device, while the second names "1". The expected
  // 0 shows that later requests are not searched once the first has no ID.
  EXPECT_EQ(gpuIndexFromDeviceRequests(
                {engine::DeviceRequest{"nvidia", 1, {}, {{"gpu"}}, {}}, req({"1"})}),
            0);
}

// The GPU gate as the poller fills the job spec from the host's GPU summary.
TEST(GpuGateTest, NeedsAVerifiedGpu) {
  struct Case {
    std::string name;
    bool use_gpu;
    telemetry::GPUInfo summary;
    bool allowed;
  };
  // The gate needs both the available flag and a count above zero. The summaries below each break
  // one half: a count of 1 without the flag is refused, and so is the flag with a count left at
  // zero.
  telemetry::GPUInfo verified;
  verified.available = true;
  verified.count = 2;
  telemetry::GPUInfo reported_not_verified;
  reported_not_verified.count = 1;
  telemetry::GPUInfo verified_zero;
  verified_zero.available = true;
  const std::vector<Case> cases = {
      {"cpu job, no gpu", false, {}, true},
      {"gpu job, verified", true, verified, true},
      {"gpu job, gpus reported but not verified", true, reported_not_verified, false},
      {"gpu job, verified but none counted", true, verified_zero, false},
      {"gpu job, nothing", true, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobSpec spec;
    spec.use_gpu = c.use_gpu;
    spec.gpu_available = c.summary.available;
    spec.gpu_count = c.summary.count;
    auto r = checkGpuGate(spec);
    EXPECT_EQ(static_cast<bool>(r), c.allowed);
    // The refused rows share one message, so the caller cannot tell from the text whether the flag
    // or the count was missing.
    if (!r) {
      EXPECT_EQ(r.error().message(), "GPU workload rejected: no verified GPU is available");
    }
  }
}

// Builds a successful inspect result in which just the state is filled in. Status text and flags
// are set independently, so a caller has to keep them consistent; Docker reports a paused or
// restarting container as running too, which is why those rows pass true for running.
engine::ContainerInspect inspectWith(std::string status, bool running = false, bool paused = false,
                                     bool restarting = false, bool dead = false) {
  engine::ContainerInspect i;
  i.state.status = std::move(status);
  i.state.running = running;
  i.state.paused = paused;
  i.state.restarting = restarting;
  i.state.dead = dead;
  return i;
}

// Stale means the GPU may be handed to another job, so doubt has to resolve to holding. Not-found
// proves the container is gone, whereas a refused connection or a timeout says nothing about it;
// treating those as stale could put two tenants on one GPU while the engine is briefly
// unreachable.
TEST(GpuHolderStateTest, StaleOnlyWhenGoneExitedOrDead) {
  struct Case {
    std::string name;
    // Holding a Result lets one table mix inspected containers with failed inspect calls.
    core::Result<engine::ContainerInspect> inspect;
    GpuHolderState state;
  };
  const std::vector<Case> cases = {
      {"running", inspectWith("running", true), GpuHolderState::kHolding},
      {"paused", inspectWith("paused", true, true), GpuHolderState::kHolding},
      {"created, not started yet", inspectWith("created"), GpuHolderState::kHolding},
      {"restarting", inspectWith("restarting", true, false, true), GpuHolderState::kHolding},
      {"removing", inspectWith("removing"), GpuHolderState::kHolding},
      {"exited", inspectWith("exited"), GpuHolderState::kStale},
      {"dead", inspectWith("dead", false, false, false, true), GpuHolderState::kStale},
      {"gone", core::fail(core::Errc::kNotFound, "No such container: x"), GpuHolderState::kStale},
      {"engine unreachable",
       core::fail(core::Errc::kIo, "connect unix /var/run/docker.sock: refused"),
       GpuHolderState::kHolding},
      {"inspect timed out", core::fail(core::Errc::kDeadlineExceeded, "inspect: timeout"),
       GpuHolderState::kHolding},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gpuHolderStateFromInspect(c.inspect), c.state);
  }
}

// With -1 the lowest free index wins: count 3 with {0, 2} taken gives 1. An explicit index must
// lie in 0 to count - 1 and be free, and it is never swapped for another one. The count is checked
// first, so explicit 0 with count -1 reports that there is no GPU, not a range error.
TEST(ChooseGpuIndexTest, Table) {
  struct Case {
    int explicit_index, count;
    std::set<int> taken;
    std::optional<int> index;
    std::string error;
  };
  const std::vector<Case> cases = {
      {-1, 2, {}, 0, ""},
      {-1, 2, {0}, 1, ""},
      {-1, 3, {0, 2}, 1, ""},
      {-1,
       2,
       {0, 1},
       std::nullopt,
       "all 2 GPUs are already assigned; cross-tenant GPU sharing is disabled"},
      {1, 2, {0}, 1, ""},
      {0, 2, {0}, std::nullopt, "requested GPU 0 is already assigned to another tenant"},
      {1, 1, {}, std::nullopt, "requested GPU index 1 out of range"},
      {-1, 0, {}, std::nullopt, "no GPU available for tenant workload"},
      {0, -1, {}, std::nullopt, "no GPU available for tenant workload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.explicit_index << " of " << c.count);
    auto r = chooseGpuIndex(c.explicit_index, c.count, c.taken);
    if (c.index) {
      // ASSERT stops the test before the dereference below, since reading a value from a failed
      // result would be invalid. It also ends the loop, so later rows do not run after such a
      // failure.
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, *c.index);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// A fake container-state lookup: a table of container ID -> state; records what was asked.
class FakeProbe final : public GpuHolderProbe {
 public:
  explicit FakeProbe(std::map<std::string, GpuHolderState> states) : states_(std::move(states)) {}
  // Records the ID before looking it up, so even unknown IDs show in the log. An ID missing from
  // the table comes back stale, meaning a forgotten entry frees its GPU in the test. The ID is
  // taken by value, so the coroutine frame owns its copy.
  engine::Task<GpuHolderState> holderState(const core::Context&, std::string id) override {
    asked_.push_back(id);
    auto it = states_.find(id);
    co_return it == states_.end() ? GpuHolderState::kStale : it->second;
  }
  std::vector<std::string> asked_;

 private:
  std::map<std::string, GpuHolderState> states_;
};

TEST(AllocateGpuIndexTest, RegistryScenarios) {
  using S = GpuHolderState;
  struct Case {
    std::string name;
    int explicit_index, count;
    std::vector<GpuTrack> tracks;
    std::map<std::string, S> states;
    std::optional<int> index;
    std::string error;
    // Expected job IDs, the first field of a track, not container IDs.
    std::vector<std::string> stale;
  };
  // Several jobs can be tracked on one index, and one live holder is enough to block it. In the
  // row with a, b and c, job a on GPU 0 is stale but c on GPU 0 still holds, so explicit 0 fails
  // while a and b are reported as stale all the same.
  const std::vector<Case> cases = {
      {"two gpus, one running job on 0", -1, 2, {{"a", 0, "ca"}}, {{"ca", S::kHolding}}, 1, "", {}},
      {"two gpus, both held",
       -1,
       2,
       {{"a", 0, "ca"}, {"b", 1, "cb"}},
       {{"ca", S::kHolding}, {"cb", S::kHolding}},
       std::nullopt,
       "all 2 GPUs are already assigned; cross-tenant GPU sharing is disabled",
       {}},
      {"an exited holder frees its index and is dropped",
       -1,
       2,
       {{"a", 0, "ca"}, {"b", 1, "cb"}},
       {{"ca", S::kStale}, {"cb", S::kHolding}},
       0,
       "",
       {"a"}},
      {"stale jobs are reported even when nothing is free",
       0,
       2,
       {{"a", 0, "ca"}, {"b", 1, "cb"}, {"c", 0, "cc"}},
       {{"ca", S::kStale}, {"cb", S::kStale}, {"cc", S::kHolding}},
       std::nullopt,
       "requested GPU 0 is already assigned to another tenant",
       {"a", "b"}},
      {"a created-but-not-started holder keeps its index",
       1,
       2,
       {{"a", 1, "ca"}},
       {{"ca", S::kHolding}},
       std::nullopt,
       "requested GPU 1 is already assigned to another tenant",
       {}},
      {"a row without a container ID holds its index",
       -1,
       1,
       {{"a", 0, ""}},
       {},
       std::nullopt,
       "all 1 GPUs are already assigned; cross-tenant GPU sharing is disabled",
       {}},
      {"explicit index out of range",
       1,
       1,
       {},
       {},
       std::nullopt,
       "requested GPU index 1 out of range",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProbe probe(c.states);
    const core::Context ctx;
    // The outcome keeps the index result and the stale list side by side, so the list can still be
    // read when no index was assigned.
    auto alloc =
        core::runBlocking(allocateGpuIndex(ctx, c.explicit_index, c.count, c.tracks, probe));
    if (c.index) {
      ASSERT_TRUE(alloc.index) << alloc.index.error().message();
      EXPECT_EQ(*alloc.index, *c.index);
    } else {
      ASSERT_FALSE(alloc.index);
      EXPECT_EQ(alloc.index.error().message(), c.error);
    }
    // Vector equality also fixes the order: stale jobs are listed in the order of the tracks.
    EXPECT_EQ(alloc.stale_job_ids, c.stale);
    // Rows without a container ID are never looked up.
    for (const auto& asked : probe.asked_) EXPECT_FALSE(asked.empty());
  }
}

// A count of zero settles the answer before the probe is asked. The fake would call "ca" stale, so
// the empty stale list confirms that the row was left alone.
TEST(AllocateGpuIndexTest, NoGpuNeedsNoLookups) {
  FakeProbe probe({});
  const core::Context ctx;
  std::vector<GpuTrack> tracks = {{"a", 0, "ca"}};
  auto alloc = core::runBlocking(allocateGpuIndex(ctx, -1, 0, tracks, probe));
  ASSERT_FALSE(alloc.index);
  EXPECT_EQ(alloc.index.error().message(), "no GPU available for tenant workload");
  EXPECT_TRUE(probe.asked_.empty());
  EXPECT_TRUE(alloc.stale_job_ids.empty());
}

// The engine-backed probe against real containers in every state of their life.
class EngineIntegrationGpuProbe : public spec_test::EngineFixture {};

// Walks one container through created, running, paused, stopped and removed, checking the state
// after each step. The order matters, because pausing needs a running container and the stop is
// issued after unpausing.
TEST_F(EngineIntegrationGpuProbe, StaleOnlyOnceTheContainerIsGoneExitedOrDead) {
  EngineGpuHolderProbe probe(client_);
  auto state = [&](const std::string& id) {
    const core::Context ctx = callCtx();
    return core::runBlocking(probe.holderState(ctx, id));
  };

  // Created, not started.
  engine::CreateContainerRequest req;
  // The sleep has to outlast the steps up to the stop; if it ended sooner, the container would be
  // exited and the holding checks would fail.
  req.config = json::parse(R"({"Image":"tb-busybox:1","Cmd":["sleep","60"]})").as_object();
  json::object labels;
  for (const auto& [k, v] : labels_) labels[k] = v;
  req.config["Labels"] = labels;
  req.host_config["NetworkMode"] = "none";
  const core::Context ctx = callCtx();
  auto created = core::runBlocking(client_->containerCreate(ctx, req));
  ASSERT_TRUE(created) << created.error().message();
  const std::string id = created->id;
  // A created container already counts as holding. Otherwise a second job could take the GPU
  // between the create and start calls of the first.
  EXPECT_EQ(state(id), GpuHolderState::kHolding);

  ASSERT_TRUE(core::runBlocking(client_->containerStart(ctx, id)));
  EXPECT_EQ(state(id), GpuHolderState::kHolding);

  ASSERT_TRUE(core::runBlocking(client_->containerPause(ctx, id)));
  EXPECT_EQ(state(id), GpuHolderState::kHolding);
  ASSERT_TRUE(core::runBlocking(client_->containerUnpause(ctx, id)));

  ASSERT_TRUE(core::runBlocking(client_->containerStop(ctx, id, 0)));
  // The container still exists here but has exited, which is enough to release its GPU.
  EXPECT_EQ(state(id), GpuHolderState::kStale);

  ASSERT_TRUE(core::runBlocking(client_->containerRemove(ctx, id, true, true)));
  EXPECT_EQ(state(id), GpuHolderState::kStale);

  // Allocation over real containers: the running holder keeps GPU 0, the removed one is stale.
  auto running = startHelper("none", {"sleep", "60"});
  ASSERT_FALSE(running.empty());
  // The second row reuses the ID of the container removed above. Its GPU 1 becomes free while GPU
  // 0 stays held, so the allocator must pick 1. The indexes are bookkeeping numbers here; neither
  // container requests a GPU.
  std::vector<GpuTrack> tracks = {{"job-running", 0, running}, {"job-gone", 1, id}};
  auto alloc = core::runBlocking(allocateGpuIndex(ctx, -1, 2, tracks, probe));
  ASSERT_TRUE(alloc.index) << alloc.index.error().message();
  EXPECT_EQ(*alloc.index, 1);
  EXPECT_EQ(alloc.stale_job_ids, std::vector<std::string>{"job-gone"});
}

}  // namespace
}  // namespace agent::docker
