// Reconciliation after an agent restart: what happens to each labelled container, re-attached
// jobs as full citizens (registry, GPU index, relay ports, claims, governance marks), their
// watchers' reports, a stop of a re-attached job and engine restarts, against a scripted
// engine; re-attaching and removing against the real engine.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/async.hpp"
#include "core/task_group.hpp"
#include "docker/container_create.hpp"
#include "docker/executor.hpp"
#include "docker/job_actions.hpp"
#include "docker/reconcile.hpp"
#include "jobs/job_action.hpp"
#include "jobs/job_reporter.hpp"
#include "jobs/job_table.hpp"
#include "netpolicy/relay_ports.hpp"
#include "reconcile_fake_docker.hpp"
#include "unit/docker/executor_engine_fixture.hpp"

namespace agent::docker {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace asio = boost::asio;
using fakes::FakeReconcileContainer;
using fakes::FakeReconcileDocker;

// Polls `cond` until it holds or `limit` passes; the final answer.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One more look after the deadline, so that a condition which came true during the last sleep
  // still counts.
  return cond();
}

// The reports as the platform receives them (lease added, texts cut).
class RecordingSink final : public jobs::StatusSink {
 public:
  // Called from the reporting side while the test thread reads, hence the lock, which is released
  // before the coroutine finishes. Delivery succeeds each time, so these tests do not exercise
  // failed reports.
  asio::awaitable<core::Result<void>> send(core::Context, client::JobStatusUpdate u) override {
    {
      std::lock_guard lock(mu_);
      list_.push_back(std::move(u));
    }
    co_return core::ok();
  }
  // Gives copies in the order the reports arrived, so the caller can look at them without the
  // lock.
  std::vector<client::JobStatusUpdate> of(const std::string& job_id) const {
    std::lock_guard lock(mu_);
    std::vector<client::JobStatusUpdate> out;
    for (const auto& u : list_) {
      if (u.job_id == job_id) out.push_back(u);
    }
    return out;
  }
  std::vector<std::string> statuses(const std::string& job_id) const {
    std::vector<std::string> out;
    for (const auto& u : of(job_id)) out.push_back(u.status);
    return out;
  }
  std::size_t count() const {
    std::lock_guard lock(mu_);
    return list_.size();
  }
  // Waits until the job has `n` reports; its statuses then.
  std::vector<std::string> awaitStatuses(const std::string& job_id, std::size_t n) const {
    // Waits for at least `n` but returns whatever is there, so a surplus report makes the caller's
    // exact match fail. With `n` at 0 it returns at once. On a timeout the failure is recorded and
    // the test goes on with the shorter list.
    bool reached = eventually([&] { return statuses(job_id).size() >= n; });
    EXPECT_TRUE(reached) << "job " << job_id << " has only " << statuses(job_id).size()
                         << " reports";
    return statuses(job_id);
  }

 private:
  mutable std::mutex mu_;
  std::vector<client::JobStatusUpdate> list_;
};

// The job supervisor's side: the job table, the one reporter, and the task group that owns the
// watchers, run by a thread of its own. Ending it stops every watcher still running, as stops
// of their jobs would, and checks that none outlives that.
class Supervisor {
 public:
  // The thread is the last member, so the context it runs and the task group are complete before
  // run() starts.
  Supervisor() : thread_([this] { io_.run(); }) {}
  ~Supervisor() {
    // The executor is missing when its creation failed, and then there is nothing to cancel.
    if (executor) {
      for (const auto& id : executor->registry().jobIds()) {
        // A job may end between the listing of the IDs and this lookup, so the cancel function can
        // be absent.
        if (auto cancel = executor->registry().cancelFunction(id)) cancel();
      }
    }
    // Has to come while the thread still runs the context: cancelled watchers need it to finish
    // their clean-up.
    EXPECT_TRUE(watchers.waitIdleBlocking(5s)) << "a watcher outlived its job's stop";
    // Without this run() would not return and the join would hang.
    work_.reset();
    thread_.join();
  }
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  std::shared_ptr<Executor> executor;
  jobs::JobTable table;
  RecordingSink sink;
  // Holds the addresses of the sink and the table, which are therefore declared before it.
  jobs::JobReporter reporter{&sink, &table};

 private:
  asio::io_context io_;
  // Keeps run() from returning while there is no watcher yet, as is the case from construction
  // until the first container is re-attached.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);

 public:
  // Needs the context's executor, so it must come after `io_`; that is why a public member stands
  // between private ones.
  core::TaskGroup watchers{io_.get_executor(), "reconcile-test"};

 private:
  std::thread thread_;
};

// Workspace sync as a test double: records the jobs it started a server for and the stops.
class FakeSync final : public SyncSupport {
 public:
  asio::awaitable<core::Result<std::pair<WorkspaceSyncInfo, std::function<void()>>>> start(
      core::Context, std::string, std::string job_id) override {
    {
      std::lock_guard lock(mu_);
      started_.push_back(job_id);
    }
    // The stop function shares the counter and does not hold `this`, so it may be called after the
    // double itself is gone.
    auto stops = stops_;
    std::function<void()> stop = [stops] { ++*stops; };
    // The token contains the job ID, which lets a test tell whose server a report speaks of.
    co_return std::make_pair(WorkspaceSyncInfo{7000, "tok-" + job_id}, std::move(stop));
  }
  std::vector<std::string> started() const {
    std::lock_guard lock(mu_);
    return started_;
  }
  int stops() const { return stops_->load(); }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> started_;
  std::shared_ptr<std::atomic<int>> stops_ = std::make_shared<std::atomic<int>>(0);
};

// Shortens the readiness timings so that "running" follows "warming" within milliseconds; the
// other run options keep their defaults.
RunOptions fastRunOptions() {
  RunOptions o;
  o.readiness.probe_timeout = 500ms;
  o.readiness.no_target_grace = 10ms;
  o.readiness.attempt_pause = 20ms;
  return o;
}

// Gives pauses of 10, 20, 40 and then 40 ms between attempts, so that a test's outage is noticed
// and survived quickly.
EngineRetry fastEngineRetry() {
  EngineRetry r;
  r.first = 10ms;
  r.max = 40ms;
  r.ping_timeout = 1s;
  r.end_confirm = 10ms;
  return r;
}

// Builds the verifier from pairs of job ID and action, as a start-up poll on a host with a known
// ID would. An empty list still gives a verifier, which is a different case from having none.
InstanceVerifier platformLists(const std::vector<std::pair<std::string, std::string>>& jobs) {
  std::vector<client::Job> list;
  for (const auto& [id, action] : jobs) {
    client::Job job;
    job.id = id;
    job.action = action;
    list.push_back(std::move(job));
  }
  return jobListVerifier(list, true);
}

FakeReconcileContainer labelled(const std::string& id, const std::string& job_id,
                                const std::string& status = "running", int exit_code = 0) {
  FakeReconcileContainer c;
  c.id = id;
  c.status = status;
  c.exit_code = exit_code;
  c.labels = {{std::string(kLabelAgent), "true"}};
  // An empty job ID leaves the job label out while the agent label stays: the container is the
  // agent's, but belongs to no known job.
  if (!job_id.empty()) c.labels[std::string(kLabelJobId)] = job_id;
  return c;
}

// One engine, one executor on it, one supervisor.
class World {
 public:
  World() {
    ExecutorOptions o;
    o.blocking = &pool_;
    // Registrations land in this world's own registry, so that tests can count them per port.
    o.relay_ports = [this](std::int64_t port) { return relay_ports.registerPort(port); };
    // A program that does not exist, so that GPUs of the test machine cannot influence the result.
    o.gpu_probe.program = "/nonexistent/nvidia-smi";
    auto created = core::runBlocking(Executor::create(std::move(o), docker.client()));
    // A constructor cannot use ASSERT, which returns from the function with a value of its own.
    // Tests therefore check `sup.executor` before they go on.
    EXPECT_TRUE(created) << created.error().message();
    if (created) sup.executor = *created;
  }

  Executor& executor() { return *sup.executor; }

  // Start-up's call; the alert text.
  std::string reconcile(std::optional<InstanceVerifier> verifier = std::nullopt,
                        RunOptions options = fastRunOptions()) {
    // The same context, table, reporter and watcher group serve the whole world, so the watchers
    // started here go on in the supervisor's thread after the call has returned.
    StartupReconcile in;
    in.executor = sup.executor;
    in.table = &sup.table;
    in.reporter = &sup.reporter;
    in.watchers = &sup.watchers;
    in.verifier = std::move(verifier);
    in.run_options = std::move(options);
    in.engine_retry = fastEngineRetry();
    const core::Context ctx = core::Context().withTimeout(10s);
    return core::runBlocking(reconcileAtStartup(ctx, std::move(in)));
  }

  // The job is gone from this host: container, registration and claim.
  void expectEnded(const std::string& job_id, const std::string& container_id) {
    // Only the claim is polled; container and registration are looked at once afterwards. The
    // check thus demands that both are gone by the time the claim is released.
    EXPECT_TRUE(eventually([&] { return !sup.table.claimed(job_id); })) << "claim kept";
    EXPECT_FALSE(docker.exists(container_id));
    EXPECT_FALSE(executor().isRunning(job_id));
  }

  // The fake engine and the port registry stand before the supervisor, so they are destroyed after
  // it and the watchers' last calls still find them.
  FakeReconcileDocker docker;
  netpolicy::RelayPortRegistry relay_ports;

 private:
  asio::thread_pool pool_{1};

 public:
  Supervisor sup;  // last: its end stops the watchers while the rest still exists
};

// --- the decision per container --------------------------------------------------------------

TEST(ReconcileDecision, EachLabelledContainerIsRemovedReportedOrReattached) {
  using Listed = std::vector<std::pair<std::string, std::string>>;
  // The case entries are positional, so a new field belongs at the end with a default.
  struct Case {
    std::string name;
    FakeReconcileContainer container;
    // Three situations to keep apart: no list at all, a list without the job, and a list that
    // names it with an action.
    std::optional<Listed> listed;  // the start-up job list; nullopt: the poll failed
    std::vector<std::string> want_statuses;
    bool want_kept;      // the container still exists
    bool want_attached;  // registered, claimed and watched
    // Compared with the last report, and only when the case expects reports.
    std::string want_error = {};
    std::optional<int> want_exit_code = {};
    bool want_marked_paused = false;
    int want_unpauses = 0;
  };
  auto with_env = [](FakeReconcileContainer c, std::vector<std::string> env) {
    c.env = std::move(env);
    return c;
  };
  auto unlabelled = [](std::string status) {
    FakeReconcileContainer c = labelled("c1", "", std::move(status));
    return c;
  };
  // What the cases say together: without a job label a container is left alone. A live one is
  // removed only on an explicit "stop"; a job missing from the list is not enough. An ended one
  // goes in every labelled case: reported by its exit code when the job is unlisted or nobody
  // could be asked, as "stopped" when the platform says so, and without a report when the platform
  // still wants the job run.
  const std::vector<Case> cases = {
      {"running, the platform says stop",
       labelled("c1", "j1"),
       Listed{{"j1", "stop"}},
       {"stopped"},
       false,
       false},
      {"running, no verifier",
       labelled("c1", "j1"),
       std::nullopt,
       {"warming", "running"},
       true,
       true},
      {"running, the platform lists it",
       labelled("c1", "j1"),
       Listed{{"j1", "run"}},
       {"warming", "running"},
       true,
       true},
      {"running, the platform does not list it",
       labelled("c1", "j1"),
       Listed{},
       {"warming", "running"},
       true,
       true},
      {"running without a job label",
       unlabelled("running"),
       Listed{{"j1", "stop"}},
       {},
       true,
       false},
      {"exited without a job label", unlabelled("exited"), Listed{}, {}, true, false},
      {"exited 0, not listed",
       labelled("c1", "j1", "exited", 0),
       Listed{},
       {"completed"},
       false,
       false,
       "",
       0},
      {"exited 3, not listed",
       labelled("c1", "j1", "exited", 3),
       Listed{},
       {"failed"},
       false,
       false,
       "container exited with code 3 before agent reconcile",
       3},
      {"exited 3, no verifier",
       labelled("c1", "j1", "exited", 3),
       std::nullopt,
       {"failed"},
       false,
       false,
       "container exited with code 3 before agent reconcile",
       3},
      {"exited, still wanted",
       labelled("c1", "j1", "exited", 3),
       Listed{{"j1", "run"}},
       {},
       false,
       false},
      {"exited, the platform says stop",
       labelled("c1", "j1", "exited", 0),
       Listed{{"j1", "stop"}},
       {"stopped"},
       false,
       false},
      {"paused always-on",
       with_env(labelled("c1", "j1", "paused"), {"ORVANE_NO_IDLE_PAUSE=1"}),
       Listed{{"j1", "run"}},
       {"warming", "running"},
       true,
       true,
       "",
       std::nullopt,
       false,
       1},
      {"paused always-on (ORVANE_ALWAYS_ON)",
       with_env(labelled("c1", "j1", "paused"), {"ORVANE_ALWAYS_ON=yes"}),
       std::nullopt,
       {"warming", "running"},
       true,
       true,
       "",
       std::nullopt,
       false,
       1},
      {"paused ordinary",
       with_env(labelled("c1", "j1", "paused"), {"ORVANE_NO_IDLE_PAUSE=0"}),
       Listed{{"j1", "run"}},
       {"paused"},
       true,
       true,
       "",
       std::nullopt,
       true,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh world per case, because table, registry and sink would otherwise carry job j1 over
    // into the next one.
    World w;
    ASSERT_TRUE(w.sup.executor);
    // Set before reconciling, so that the first report can already carry the lease.
    w.sup.table.setLease("j1", "lease-1");
    w.docker.add(c.container);
    // Left unset for a failed poll; `Listed{}` still creates a verifier, which then answers that
    // it does not know the job.
    std::optional<InstanceVerifier> verifier;
    if (c.listed) verifier = platformLists(*c.listed);

    EXPECT_EQ(w.reconcile(verifier), "");

    // "running" comes from the watcher after reconcile() has returned, so the reports are awaited.
    // The state compared below is read once these are in.
    const auto statuses = w.sup.sink.awaitStatuses("j1", c.want_statuses.size());
    EXPECT_THAT(statuses, ElementsAreArray(c.want_statuses));
    EXPECT_EQ(w.docker.exists("c1"), c.want_kept);
    EXPECT_EQ(w.executor().isRunning("j1"), c.want_attached);
    EXPECT_EQ(w.sup.table.claimed("j1"), c.want_attached);
    EXPECT_EQ(w.sup.table.marks().isPaused("j1"), c.want_marked_paused);
    EXPECT_EQ(w.docker.count("POST /containers/c1/unpause"), c.want_unpauses);
    const auto reports = w.sup.sink.of("j1");
    // Holds for the reports of removed containers as well as for those of re-attached ones.
    for (const auto& r : reports) {
      EXPECT_EQ(r.container_id, "c1");
      EXPECT_EQ(r.lease, "lease-1");
    }
    if (!reports.empty()) {
      EXPECT_EQ(reports.back().error_message, c.want_error);
      EXPECT_EQ(reports.back().exit_code, c.want_exit_code);
    }
    // An always-on container was paused by the agent's idle rule before the restart or by somebody
    // else; either way it has to run again, and the registration must keep the idle pause away
    // from it.
    if (c.want_unpauses > 0) {
      EXPECT_EQ(w.docker.find("c1")->status, "running");
      EXPECT_TRUE(w.executor().registry().find("j1")->skip_idle_pause);
    }
    // A paused container stays paused, but its report already carries the connection details, as a
    // running job's would.
    if (c.want_marked_paused) {
      EXPECT_EQ(w.docker.find("c1")->status, "paused");
      EXPECT_EQ(connString(reports.back().connection_info, "job_id"), "j1");
    }
    // A job that ended here is forgotten; one the platform still runs keeps its lease.
    const bool ended = !c.want_statuses.empty() && !c.want_attached;
    // For "exited, still wanted" no report is expected, so `ended` is false and the lease must
    // still be there. For "exited 0, not listed" one report comes and nothing is attached, so the
    // lease must be gone.
    EXPECT_EQ(w.sup.table.lease("j1").empty(), ended);
  }
}

// Asks the verifier directly, without an engine. `exists` is false in one case alone, a known host
// with the action "stop", because that answer makes reconciliation remove a live container.
TEST(ReconcileDecision, TheStartupJobListAnswersOnlyWithAKnownHost) {
  std::vector<client::Job> jobs(2);
  jobs[0].id = "j-run";
  jobs[0].action = "run";
  jobs[1].id = "j-stop";
  jobs[1].action = "stop";
  struct Case {
    bool host_known;
    std::string job_id;
    bool exists;
    bool known;
  };
  // A job that is missing from the list gives exists with known false: absence is no order to
  // stop. Without a host ID the list proves nothing, so even j-stop is treated as existing.
  const std::vector<Case> cases = {
      {true, "j-run", true, true},    {true, "j-stop", false, true}, {true, "j-none", true, false},
      {false, "j-stop", true, false}, {false, "j-run", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job_id + (c.host_known ? " (host known)" : " (no host ID)"));
    InstanceVerifier verify = jobListVerifier(jobs, c.host_known);
    const InstanceAnswer answer = verify(core::Context(), c.job_id);
    EXPECT_EQ(answer.exists, c.exists);
    EXPECT_EQ(answer.known, c.known);
  }
}

// When the containers cannot be listed, the error text is the result and nothing is decided: c1 is
// there, yet it is neither attached nor reported.
TEST(ReconcileDecision, AFailedListingBecomesTheAlert) {
  World w;
  ASSERT_TRUE(w.sup.executor);
  w.docker.add(labelled("c1", "j1"));
  // Goes away only after World has built its executor, so the listing is the call that fails.
  w.docker.goAway();
  const std::string alert = w.reconcile();
  EXPECT_THAT(alert, ::testing::StartsWith("list containers: "));
  EXPECT_EQ(w.executor().activeCount(), 0);
  EXPECT_EQ(w.sup.sink.count(), 0u);
}

// Checks the conversion alone, on hand-built inspection data.
TEST(ReconcileDecision, TheReattachedJobSpecComesFromTheContainer) {
  engine::ContainerInspect info;
  info.config = engine::ContainerConfigInfo{};
  // The split is at the first '=': "A=b=c" becomes A with "b=c", and "EMPTY=" is kept with an
  // empty value.
  info.config->env = {"A=b=c", "ORVANE_DEVBOX=1", "EMPTY="};
  info.config->exposed_ports = {"8000/tcp", "7681/tcp"};
  info.host_config = engine::HostConfigInfo{};
  // A device request without any detail is enough to make it a GPU job.
  info.host_config->device_requests = {engine::DeviceRequest{}};
  const JobSpec spec = reattachedJobSpec(info, "j1");
  EXPECT_EQ(spec.job_id, "j1");
  EXPECT_TRUE(spec.use_gpu);
  EXPECT_EQ(spec.env, (JobEnv{{"A", "b=c"}, {"ORVANE_DEVBOX", "1"}, {"EMPTY", ""}}));
  // The exposed ports come back with "0" as host port; the ports really published are not taken
  // from here.
  EXPECT_EQ(spec.exposed_ports, (ExposedPortMap{{"8000/tcp", "0"}, {"7681/tcp", "0"}}));
  EXPECT_TRUE(spec.image.empty());

  // An inspection without Config and HostConfig must give an empty spec under the given job ID,
  // not fail.
  const JobSpec bare = reattachedJobSpec(engine::ContainerInspect{}, "j2");
  EXPECT_FALSE(bare.use_gpu);
  EXPECT_TRUE(bare.env.empty());
  EXPECT_TRUE(bare.exposed_ports.empty());
}

TEST(ReconcileDecision, EngineRetryBackoffDoublesUpToItsBound) {
  // The bound is no doubling of the first pause, so the cut shows: 10, 20, 40, then 45 in place of
  // 80.
  EngineRetryBackoff backoff(EngineRetry{10ms, 45ms, 1s});
  std::vector<std::chrono::milliseconds> seen;
  for (int i = 0; i < 5; ++i) seen.push_back(backoff.next());
  EXPECT_THAT(seen, ElementsAre(10ms, 20ms, 40ms, 45ms, 45ms));
  // After a reset the sequence starts again at the first pause.
  backoff.reset();
  EXPECT_EQ(backoff.next(), 10ms);
}

// --- re-attached jobs --------------------------------------------------------------------------

asio::awaitable<core::Result<int>> allocateGpu(Executor* executor, int explicit_index) {
  // The context lives in the coroutine's frame and so outlasts the awaited calls.
  const core::Context ctx = core::Context().withTimeout(5s);
  // The guard is held until the coroutine ends, so the index is chosen under the allocation lock.
  // An explicit index of -1 leaves the choice to the executor.
  auto guard = co_await executor->lockGpuAllocation(ctx);
  if (!guard) co_return core::fail(guard.error());
  co_return co_await executor->allocateGpuIndex(ctx, explicit_index, 2);
}

// Follows one GPU job from re-attachment to its end. Index and ports exist nowhere but in the
// container after a restart, so they have to be rebuilt from its device request and its port map.
TEST(ReconcileReattach, KeepsItsGpuIndexAndRebuildsItsPorts) {
  World w;
  ASSERT_TRUE(w.sup.executor);
  FakeReconcileContainer c = labelled("c1", "j1");
  // The device ID "1" is what must come back as GPU index 1 in the registration.
  c.gpu_device_ids = std::vector<std::string>{"1"};
  c.exposed_ports = {"8080/tcp"};
  c.published = {{"8080/tcp", "18080"}};
  w.docker.add(c);

  EXPECT_EQ(w.reconcile(), "");
  EXPECT_THAT(w.sup.sink.awaitStatuses("j1", 2), ElementsAre("warming", "running"));

  // Looked up after "running" has arrived, when the ports and their relay registration are in
  // place.
  auto job = w.executor().registry().find("j1");
  ASSERT_TRUE(job);
  EXPECT_TRUE(job->use_gpu);
  EXPECT_EQ(job->gpu_index, 1);
  EXPECT_EQ(job->container_id, "c1");
  EXPECT_FALSE(job->skip_idle_pause);
  EXPECT_EQ(job->published_host_ports, std::vector<int>{18080});
  EXPECT_EQ(w.relay_ports.registrations(18080), 1u);
  EXPECT_EQ(connString(w.sup.sink.of("j1").back().connection_info, "port_8080/tcp"), "18080");

  // No new GPU job is given index 1 while the re-attached container holds it.
  auto any = core::runBlocking(allocateGpu(&w.executor(), -1));
  ASSERT_TRUE(any) << any.error().message();
  // Index 0 is the free one, which shows that the re-attached job's index is taken into account.
  EXPECT_EQ(*any, 0);
  auto taken = core::runBlocking(allocateGpu(&w.executor(), 1));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "requested GPU 1 is already assigned to another tenant");

  // The job's end gives the relay port back with the registration.
  w.docker.update("c1", [](FakeReconcileContainer& x) {
    // The update wakes the wait the watcher is blocked in, just as a container ending by itself
    // would.
    x.status = "exited";
    x.exit_code = 0;
  });
  EXPECT_THAT(w.sup.sink.awaitStatuses("j1", 3), ElementsAre("warming", "running", "completed"));
  w.expectEnded("j1", "c1");
  // Not polled: the port must be back by the time expectEnded() has seen the claim go.
  EXPECT_EQ(w.relay_ports.registrations(18080), 0u);
}

// Two containers, both with a bind mount, differ only in its destination. A host directory on
// /workspace means no sync server is needed; one on /data says nothing about the workspace.
TEST(ReconcileReattach, StartsWorkspaceSyncOnlyWithoutAHostWorkspace) {
  World w;
  ASSERT_TRUE(w.sup.executor);
  FakeReconcileContainer bound = labelled("c-bind", "j-bind");
  bound.bind_mounts = {{"/srv/workspaces/j-bind", "/workspace"}};
  FakeReconcileContainer other_bind = labelled("c-vol", "j-vol");
  other_bind.bind_mounts = {{"/srv/cache", "/data"}};
  w.docker.add(bound);
  w.docker.add(other_bind);
  auto sync = std::make_shared<FakeSync>();
  RunOptions options = fastRunOptions();
  options.sync = sync;

  EXPECT_EQ(w.reconcile(std::nullopt, options), "");
  // Read without waiting, so the server must have been started before reconcile() returned.
  EXPECT_THAT(sync->started(), ElementsAre("j-vol"));
  EXPECT_THAT(w.sup.sink.awaitStatuses("j-vol", 2), ElementsAre("warming", "running"));
  EXPECT_THAT(w.sup.sink.awaitStatuses("j-bind", 2), ElementsAre("warming", "running"));
  const auto with_sync = w.sup.sink.of("j-vol").back().connection_info;
  EXPECT_EQ(connString(with_sync, "workspace_sync_port"), "7000");
  // The token shows that the details are those of this job's own server.
  EXPECT_EQ(connString(with_sync, "workspace_sync_token"), "tok-j-vol");
  EXPECT_FALSE(w.sup.sink.of("j-bind").back().connection_info.contains("workspace_sync_port"));

  // The server stops with its job.
  EXPECT_EQ(sync->stops(), 0);
  // The watcher's clean-up runs on another thread, so the stop of the server is polled.
  w.docker.update("c-vol", [](FakeReconcileContainer& x) { x.status = "exited"; });
  EXPECT_TRUE(eventually([&] { return sync->stops() == 1; }));
  w.expectEnded("j-vol", "c-vol");
}

TEST(ReconcileReattach, TheWatcherReportsTheEndLikeARun) {
  struct Case {
    int exit_code;
    std::string want_status;
    std::string want_error;
  };
  // The logs are the same in both cases, but exit code 0 must leave the error text empty. For code
  // 3 the expected text is built from the error line alone, so the "loading" line and the final
  // newline must not show up in it.
  const std::vector<Case> cases = {
      {0, "completed", ""},
      {3, "failed", formatExitWithLogs(3, "ValueError: boom")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exit_code);
    World w;
    ASSERT_TRUE(w.sup.executor);
    // Checked twice below: the watcher's final report still carries the lease, and after the job's
    // end the table has forgotten it.
    w.sup.table.setLease("j1", "lease-1");
    FakeReconcileContainer container = labelled("c1", "j1");
    container.logs = "loading\nValueError: boom\n";
    w.docker.add(container);
    EXPECT_EQ(w.reconcile(), "");
    EXPECT_THAT(w.sup.sink.awaitStatuses("j1", 2), ElementsAre("warming", "running"));

    w.docker.update("c1", [&](FakeReconcileContainer& x) {
      x.status = "exited";
      x.exit_code = c.exit_code;
    });
    const auto statuses = w.sup.sink.awaitStatuses("j1", 3);
    EXPECT_THAT(statuses, ElementsAre("warming", "running", c.want_status));
    const auto last = w.sup.sink.of("j1").back();
    EXPECT_EQ(last.exit_code, c.exit_code);
    EXPECT_EQ(last.error_message, c.want_error);
    EXPECT_EQ(last.lease, "lease-1");
    w.expectEnded("j1", "c1");
    // Read after the claim has been released, so the lease must be gone by then.
    EXPECT_TRUE(w.sup.table.lease("j1").empty());
  }
}

// A re-attached job must be stoppable through the same action as one this process started, which
// needs the cancel function in its registration. The paused case shows that the stop works without
// a prior unpause.
TEST(ReconcileReattach, AStopCancelsTheWatcherAndRemovesTheContainer) {
  struct Case {
    std::string status;
    std::vector<std::string> want_before_stop;
  };
  const std::vector<Case> cases = {
      {"running", {"warming", "running"}},
      {"paused", {"paused"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    World w;
    ASSERT_TRUE(w.sup.executor);
    w.docker.add(labelled("c1", "j1", c.status));
    EXPECT_EQ(w.reconcile(), "");
    EXPECT_THAT(w.sup.sink.awaitStatuses("j1", c.want_before_stop.size()),
                ElementsAreArray(c.want_before_stop));
    // Without the claim the test would go on to stop a job that nobody watches and would prove
    // little.
    ASSERT_TRUE(w.sup.table.claimed("j1"));

    // The poller's "stop" action, as registered at start-up.
    jobs::ActionTable actions;
    ActionDeps deps;
    deps.executor = w.sup.executor;
    deps.table = &w.sup.table;
    registerContainerActions(actions, std::move(deps));
    client::Job stop;
    stop.id = "j1";
    stop.action = "stop";
    jobs::JobAction* action = actions.find(stop);
    ASSERT_NE(action, nullptr);
    const core::Context ctx = core::Context().withTimeout(10s);
    // Runs the action to its end in the test thread; "stopped" is expected right after it without
    // waiting, so the action has to report before it returns.
    core::runBlocking(action->run(ctx, stop, jobs::CycleFacts{}, w.sup.reporter));

    std::vector<std::string> want = c.want_before_stop;
    want.push_back("stopped");
    EXPECT_THAT(w.sup.sink.statuses("j1"), ElementsAreArray(want));
    w.expectEnded("j1", "c1");
    // Waiting for the group to be idle makes the comparison after it final: the stopped container
    // has exit code 143, and a watcher that took this for the job's own end would have added
    // "failed".
    EXPECT_TRUE(core::runBlocking(w.sup.watchers.waitIdle(5s)));
    // Nothing more comes from the ended watcher.
    EXPECT_THAT(w.sup.sink.statuses("j1"), ElementsAreArray(want));
  }
}

// --- engine restarts ---------------------------------------------------------------------------

TEST(ReconcileEngineRestart, ARunningContainerIsNeverEndedByAnEngineOutage) {
  // How the engine goes: its connections dropped; it stopped the container and answered the
  // wait first, then dropped every connection; or it shut down as the real one does, stopping
  // the container and answering on the connections it has while refusing new ones.
  enum class Away { kDropped, kAnsweredWait, kShutDown };
  struct Case {
    std::string name;
    Away away;
    // The container as the engine comes back with it.
    std::function<void(FakeReconcileContainer&)> while_away;
    // Empty where the tenant has nothing new to learn: the same container with the same ports.
    std::vector<std::string> want_after_return;  // reports after "warming", "running"
    bool want_still_watched;
  };
  // A container that runs again after the outage is no end, whatever the wait said. With a new
  // port one more "running" tells the platform; with the old port, even after a new start, no
  // report follows. An exit found on return is a real end, reported with the container's own code.
  const std::vector<Case> cases = {
      {"connection dropped, container still running",
       Away::kDropped,
       [](FakeReconcileContainer&) {},
       {},
       true},
      {"engine stopped it and started it again, on a new port",
       Away::kAnsweredWait,
       [](FakeReconcileContainer& x) {
         x.started_at = "2025-03-04T11:00:00Z";
         x.published = {{"8080/tcp", "18081"}};
       },
       {"running"},
       true},
      {"engine shut down still serving its connections, started it again on the same port",
       Away::kShutDown,
       [](FakeReconcileContainer& x) {
         x.status = "running";
         x.exit_code = 0;
         x.started_at = "2025-03-04T11:00:00Z";
       },
       {},
       true},
      {"container exited while the engine was away",
       Away::kDropped,
       [](FakeReconcileContainer& x) {
         x.status = "exited";
         x.exit_code = 137;
       },
       {"failed"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    ASSERT_TRUE(w.sup.executor);
    FakeReconcileContainer container = labelled("c1", "j1");
    container.exposed_ports = {"8080/tcp"};
    container.published = {{"8080/tcp", "18080"}};
    w.docker.add(container);
    // A grace long enough for the readiness watch to send its wait first, so that the second
    // wait is the watcher's own.
    RunOptions options = fastRunOptions();
    options.readiness.no_target_grace = 1s;
    EXPECT_EQ(w.reconcile(std::nullopt, options), "");
    EXPECT_THAT(w.sup.sink.awaitStatuses("j1", 2), ElementsAre("warming", "running"));
    // One wait is the readiness watch's and one the watcher's. Going on earlier could take the
    // engine away before the watcher has its wait open, and the case would test something else.
    ASSERT_TRUE(eventually([&] { return w.docker.count("POST /containers/c1/wait") >= 2; }));

    // shutDown() ends the container in the table, so that case sets it to running again; after
    // goAway() it still counts as running, even though the wait was answered with 143.
    if (c.away == Away::kShutDown) {
      w.docker.shutDown(143);
    } else {
      w.docker.goAway(c.away == Away::kAnsweredWait, 143);
    }
    // The watcher notices and asks the engine until it answers.
    ASSERT_TRUE(eventually([&] { return w.docker.count("GET /_ping") >= 2; }));
    // Must come before comeBack(): in the other order a new connection could find the container
    // still exited with 143 after the shutdown, which would look like a real end.
    w.docker.update("c1", c.while_away);
    // Taken while the engine is away, so that a higher count afterwards means a wait sent to the
    // returned engine.
    const int waits_before = w.docker.count("POST /containers/c1/wait");
    w.docker.comeBack();

    std::vector<std::string> want = {"warming", "running"};
    want.insert(want.end(), c.want_after_return.begin(), c.want_after_return.end());
    EXPECT_THAT(w.sup.sink.awaitStatuses("j1", want.size()), ElementsAreArray(want));
    if (!c.want_still_watched) {
      const auto last = w.sup.sink.of("j1").back();
      // The code the container has on return, not the 143 of an engine going down.
      EXPECT_EQ(last.exit_code, 137);
      EXPECT_THAT(last.error_message, HasSubstr("container exited with code 137"));
      w.expectEnded("j1", "c1");
      // The checks below are for containers that are watched again.
      continue;
    }
    // Watched again, nothing stopped or removed, nothing reported as an end.
    ASSERT_TRUE(
        eventually([&] { return w.docker.count("POST /containers/c1/wait") > waits_before; }));
    EXPECT_EQ(w.docker.count("POST /containers/c1/stop"), 0);
    EXPECT_EQ(w.docker.count("DELETE /containers/c1"), 0);
    EXPECT_TRUE(w.executor().isRunning("j1"));
    EXPECT_TRUE(w.sup.table.claimed("j1"));
    // 18081 in the case with a new port, 18080 in the others. Report, registration and relay
    // registry must agree on it, whether the last "running" is the old one or a new one.
    const std::string port = w.docker.find("c1")->published.front().second;
    EXPECT_EQ(connString(w.sup.sink.of("j1").back().connection_info, "port_8080/tcp"), port);
    EXPECT_EQ(w.executor().registry().find("j1")->published_host_ports,
              std::vector<int>{std::stoi(port)});
    // Exactly one: looking the ports up again must not register an unchanged port twice.
    EXPECT_EQ(w.relay_ports.registrations(std::stoi(port)), 1u);
    if (port != "18080") {
      // The old port may be given to another container by the engine, so its registration has to
      // go with it.
      EXPECT_EQ(w.relay_ports.registrations(18080), 0u);
    }
    // Compared once more now that the new wait is seen, to catch a report sent after the first
    // comparison.
    EXPECT_THAT(w.sup.sink.statuses("j1"), ElementsAreArray(want));

    // Its real end is still reported.
    w.docker.update("c1", [](FakeReconcileContainer& x) {
      x.status = "exited";
      x.exit_code = 0;
    });
    want.push_back("completed");
    EXPECT_THAT(w.sup.sink.awaitStatuses("j1", want.size()), ElementsAreArray(want));
    w.expectEnded("j1", "c1");
  }
}

// --- published host ports ----------------------------------------------------------------------

TEST(ReconcilePublishedPorts, RunningAndPausedContainersEachPortOnce) {
  World w;
  ASSERT_TRUE(w.sup.executor);
  FakeReconcileContainer a = labelled("c1", "j1");
  a.published = {{"8000", "18080"}, {"8080", "18081"}};
  FakeReconcileContainer b = labelled("c2", "j2", "paused");
  b.published = {{"8000", "18080"}, {"9000", "18082"}};
  FakeReconcileContainer exited = labelled("c3", "j3", "exited");
  exited.published = {{"8000", "18090"}};
  FakeReconcileContainer foreign;
  foreign.id = "c4";
  foreign.published = {{"8000", "18099"}};
  for (const auto& c : {a, b, exited, foreign}) w.docker.add(c);

  const core::Context ctx = core::Context().withTimeout(5s);
  // The matcher is ordered, so the ports must come out in this order and not merely be present.
  EXPECT_THAT(core::runBlocking(publishedHostPorts(ctx, w.executor())),
              ElementsAre("18080", "18081", "18082"));
  w.docker.goAway();
  // An engine that cannot be asked gives an empty list, not an error.
  EXPECT_THAT(core::runBlocking(publishedHostPorts(ctx, w.executor())), IsEmpty());
}

// --- the real engine ---------------------------------------------------------------------------

class ReconcileEngineTest : public spec_test::ExecutorEngineFixture {
 protected:
  std::string networkTag() const override { return "rc"; }

  void SetUp() override {
    ExecutorEngineFixture::SetUp();
    // ExecutorEngineFixture::SetUp() returns here even after it skipped or failed, and `executor_`
    // cannot be relied on then.
    if (IsSkipped() || HasFatalFailure()) return;
    sup_ = std::make_unique<Supervisor>();
    sup_->executor = executor_;
  }
  void TearDown() override {
    // First, so that watchers are cancelled and finish while the fixture's engine client and
    // executor still exist. After a skipped set-up the pointer is empty and the reset does
    // nothing.
    sup_.reset();
    ExecutorEngineFixture::TearDown();
  }

  // A started job container as the executor creates it, whose shell exits with `code` on
  // SIGTERM.
  std::string jobContainer(const std::string& job_id, int code) {
    JobSpec spec;
    spec.job_id = job_id;
    spec.image = spec_test::kTestImage;
    // The sleep runs in the background and the shell sits in `wait`, because a shell runs a trap
    // only after its foreground command has ended; `wait` is interrupted at once. The exit code is
    // therefore `code` and not the 143 of an untrapped SIGTERM.
    spec.command = {
        "sh", "-c",
        "echo started; trap 'exit " + std::to_string(code) + "' TERM; sleep 100 & wait"};
    return startedJobContainer(spec);
  }

  // Empty for a container that is gone, and equally for an inspection that failed in another way.
  std::optional<engine::ContainerState> state(const std::string& id) {
    const core::Context ctx = callCtx();
    auto inspected = core::runBlocking(client_->containerInspect(ctx, id));
    if (!inspected) return std::nullopt;
    return inspected->state;
  }

  std::string reconcile(std::optional<InstanceVerifier> verifier) {
    StartupReconcile in;
    in.executor = executor_;
    in.table = &sup_->table;
    in.reporter = &sup_->reporter;
    in.watchers = &sup_->watchers;
    in.verifier = std::move(verifier);
    // The same short timings as against the fake engine; the time limit of the whole call comes
    // from the fixture's context.
    in.run_options = fastRunOptions();
    in.engine_retry = fastEngineRetry();
    const core::Context ctx = callCtx();
    return core::runBlocking(reconcileAtStartup(ctx, std::move(in)));
  }

  // Empty until SetUp() has got past the fixture's own checks.
  std::unique_ptr<Supervisor> sup_;
};

TEST_F(ReconcileEngineTest, ReattachesARunningContainerAndReportsItsEnd) {
  struct Case {
    int code;
    std::string want_status;
  };
  for (const Case& c : {Case{0, "completed"}, Case{3, "failed"}}) {
    SCOPED_TRACE(c.code);
    // A job ID per case, so that the second container cannot be confused with what the first left
    // in table and registry.
    const std::string job_id = jobId("end" + std::to_string(c.code));
    const std::string id = jobContainer(job_id, c.code);
    ASSERT_FALSE(id.empty());
    // The container must have begun its work before its state is recorded, as the comparison below
    // is about that run.
    waitForLogs(id, "started");
    const auto before = state(id);
    ASSERT_TRUE(before && before->running);

    EXPECT_EQ(reconcile(std::nullopt), "");
    EXPECT_THAT(sup_->sink.awaitStatuses(job_id, 2), ElementsAre("warming", "running"));
    EXPECT_TRUE(executor_->isRunning(job_id));
    EXPECT_EQ(executor_->registry().containerId(job_id), id);
    // Re-attaching leaves the container's run alone.
    const auto after = state(id);
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->running);
    // An unchanged start time rules out a restart, which `running` alone would not show.
    EXPECT_EQ(after->started_at, before->started_at);

    // The tenant's process ends: the watcher reports it and removes the container.
    const core::Context ctx = callCtx();
    // Sent straight to the engine and not through the agent's stop action, so the watcher has to
    // treat it as an end of the tenant's own making: code 0 is "completed", 3 is "failed", and
    // "stopped" would be wrong.
    auto stopped = core::runBlocking(client_->containerStop(ctx, id, 5));
    ASSERT_TRUE(stopped) << stopped.error().message();
    EXPECT_THAT(sup_->sink.awaitStatuses(job_id, 3),
                ElementsAre("warming", "running", c.want_status));
    EXPECT_EQ(sup_->sink.of(job_id).back().exit_code, c.code);
    // The final report comes in before the clean-up is seen to be done, so container and claim are
    // polled.
    EXPECT_TRUE(eventually([&] { return !state(id).has_value(); }, 10s));
    EXPECT_TRUE(eventually([&] { return !sup_->table.claimed(job_id); }));
    EXPECT_FALSE(executor_->isRunning(job_id));
  }
}

TEST_F(ReconcileEngineTest, RemovesTheContainerOfAJobStoppedOnTheServer) {
  const std::string job_id = jobId("stopped");
  const std::string id = jobContainer(job_id, 0);
  ASSERT_FALSE(id.empty());

  // The container is live at this point. Reports and removal are checked without waiting, since
  // for a stopped job they belong to the reconcile call itself and no watcher is started.
  EXPECT_EQ(reconcile(platformLists({{job_id, "stop"}})), "");
  EXPECT_THAT(sup_->sink.statuses(job_id), ElementsAre("stopped"));
  EXPECT_EQ(sup_->sink.of(job_id).back().container_id, id);
  EXPECT_FALSE(state(id).has_value());
  EXPECT_FALSE(executor_->isRunning(job_id));
  const core::Context ctx = callCtx();
  // The job's own network must go along with its container. The error code is checked too, so that
  // an engine that failed to answer does not pass for a removed network.
  auto net = core::runBlocking(client_->networkInspect(ctx, tenantJobNetworkName(job_id)));
  ASSERT_FALSE(net);
  EXPECT_EQ(net.error().code(), core::Errc::kNotFound);
}

}  // namespace
}  // namespace agent::docker
