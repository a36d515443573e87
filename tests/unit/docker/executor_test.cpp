// The executor and its job registry: the registry's clean-up order and relay-port hand-over,
// the GPU allocation lock, the control-group process lists, and the executor's queries and
// controls against a scripted engine on a unix socket.

#include <atomic>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "core/async.hpp"
#include "core/log.hpp"
#include "docker/executor.hpp"
#include "engine_fake_engine.hpp"
#include "fakes/fake_nvidia_smi.hpp"

namespace agent::docker {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
namespace asio = boost::asio;
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// AsyncMutex

asio::awaitable<void> lockAndRecord(AsyncMutex* mu, core::Context ctx, int id,
                                    std::vector<int>* order,
                                    std::optional<core::Result<void>>* outcome) {
  // The coroutine suspends here until the lock is granted or ctx ends. The guard lives to the end
  // of the coroutine, so the next waiter gets in only after this id has been recorded, and the
  // vector therefore shows the order in which the lock was granted.
  auto guard = co_await mu->lock(std::move(ctx));
  // A failed wait stores the error and records no id. An outcome still empty means that the
  // coroutine has not got past the lock call, which lets a test tell waiting from failing.
  if (!guard) {
    *outcome = core::fail(guard.error());
    co_return;
  }
  order->push_back(id);
  *outcome = core::ok();
}

// Finds overlapping holders with a shared counter: each task raises it after taking the lock and
// lowers it before letting go, so under mutual exclusion every task finds it at zero.
asio::awaitable<void> holdBriefly(AsyncMutex* mu, std::atomic<int>* inside,
                                  std::atomic<int>* violations, std::atomic<int>* done) {
  const core::Context ctx;
  auto guard = co_await mu->lock(ctx);
  if (!guard) co_return;
  // fetch_add returns the value before the addition. Anything but 0 means that another task is
  // between its own add and subtract, that is, two holders at once.
  if (inside->fetch_add(1) != 0) violations->fetch_add(1);
  // Give the other thread a chance to run while the lock is held.
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  // Posting to the executor suspends the coroutine with the guard still alive and queues it again.
  // Other tasks can then reach lock() while it is held, and either thread running the io_context
  // may resume this one.
  co_await asio::post(ex, asio::use_awaitable);
  // The counter must go down before the guard is destroyed at the end of the coroutine. In the
  // other order the next holder could still read 1 and report a violation that never happened.
  inside->fetch_sub(1);
  done->fetch_add(1);
}

TEST(AsyncMutex, ServesWaitersInArrivalOrder) {
  AsyncMutex mu;
  asio::io_context io;
  // The mutex is taken before any coroutine starts, so all three have to queue. With a free mutex
  // the first would pass straight through and the arrival order would be tested less strictly.
  auto held = mu.tryLock();
  ASSERT_TRUE(held.owns());
  EXPECT_FALSE(mu.tryLock().owns());
  std::vector<int> order;
  std::vector<std::optional<core::Result<void>>> outcomes(3);
  for (int i = 0; i < 3; ++i) {
    const core::Context ctx;
    asio::co_spawn(io,
                   lockAndRecord(&mu, ctx, i + 1, &order, &outcomes[static_cast<std::size_t>(i)]),
                   asio::detached);
  }
  // poll() runs whatever is ready and returns, which brings each coroutine as far as its wait.
  // run() could block here, because the waiters can only go on after the unlock below.
  io.poll();
  EXPECT_TRUE(order.empty());
  held.unlock();
  // One unlock is enough for all three: each coroutine destroys its guard as it finishes, which
  // passes the lock to the next waiter.
  io.run();
  EXPECT_THAT(order, ElementsAre(1, 2, 3));
  for (const auto& o : outcomes) {
    ASSERT_TRUE(o.has_value());
    EXPECT_TRUE(o->has_value());
  }
  // Succeeds only if the last waiter gave the lock back as well, so no guard was lost in the
  // hand-over.
  EXPECT_TRUE(mu.tryLock().owns());
}

TEST(AsyncMutex, NeverHasTwoHoldersAcrossThreads) {
  AsyncMutex mu;
  asio::io_context io;
  std::atomic<int> inside{0}, violations{0}, done{0};
  constexpr int kTasks = 200;
  for (int i = 0; i < kTasks; ++i) {
    asio::co_spawn(io, holdBriefly(&mu, &inside, &violations, &done), asio::detached);
  }
  // All 200 tasks are queued before either thread calls run(), so both have work from the start.
  // The two threads then resume coroutines of the same io_context in parallel.
  std::thread second([&] { io.run(); });
  io.run();
  second.join();
  // holdBriefly returns without counting when lock() fails, so a full count shows that every task
  // got the lock and that no waiter was forgotten in the queue.
  EXPECT_EQ(done.load(), kTasks);
  EXPECT_EQ(violations.load(), 0);
}

TEST(AsyncMutex, WaiterGivesUpWhenItsContextEnds) {
  AsyncMutex mu;
  asio::io_context io;
  auto held = mu.tryLock();
  std::vector<int> order;
  std::optional<core::Result<void>> outcome;
  // The coroutine receives its own copy of this context, while the test cancels the one it keeps.
  // The wait can only end if copies share their cancellation state.
  const core::Context ctx = core::Context().withCancel();
  asio::co_spawn(io, lockAndRecord(&mu, ctx, 1, &order, &outcome), asio::detached);
  io.poll();
  // Still empty after poll(): the coroutine is suspended in lock(), neither granted nor refused.
  // This makes sure that the cancellation below hits a real wait.
  EXPECT_FALSE(outcome.has_value());
  ctx.cancel();
  io.run();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  EXPECT_EQ(outcome->error().code(), core::Errc::kCancelled);
  EXPECT_TRUE(order.empty());
  // The abandoned wait took nothing: once released the mutex is free.
  EXPECT_TRUE(held.owns());
  held.unlock();
  EXPECT_TRUE(mu.tryLock().owns());

  // A context that has already ended does not wait at all, even for a free mutex.
  auto ended = core::runBlocking(mu.lock(ctx));
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().code(), core::Errc::kCancelled);
}

// ---------------------------------------------------------------------------------------------
// JobRegistry

class RecordingRelay final : public TerminalRelayHandle {
 public:
  // on_close may be empty, as in the tests that pass nullptr; close() then only counts. Otherwise
  // it runs on each close, after the counter has gone up, so a callback can look at the registry
  // at that very moment.
  explicit RecordingRelay(std::function<void()> on_close) : on_close_(std::move(on_close)) {}
  void close() override {
    ++closes;
    if (on_close_) on_close_();
  }
  int port() const override { return 0; }
  int closes = 0;

 private:
  std::function<void()> on_close_;
};

// A private relay port registry, so tests observe registrations without touching the
// process-wide one.
struct PrivatePorts {
  // The function from registrar() captures this struct by address, so the struct has to outlive
  // every JobRegistry or executor that was given it. Tests declare it first for that reason of
  // lifetime: locals are destroyed in reverse order.
  netpolicy::RelayPortRegistry registry;
  RelayPortRegistrar registrar() {
    return [this](std::int64_t port) { return registry.registerPort(port); };
  }
};

TEST(JobRegistry, UntrackDropsTheRecordThenStopsTheJobsServersInOrder) {
  PrivatePorts ports;
  std::vector<std::string> events;
  // The registrar below is needed to construct the registry, yet its release callback asks that
  // same registry a question. The pointer closes the circle: it is filled in right after
  // construction, before any port can be released.
  JobRegistry* reg_ptr = nullptr;
  RelayPortRegistrar registrar =
      [&](std::int64_t port) -> core::Result<netpolicy::RelayPortRelease> {
    auto release = ports.registry.registerPort(port);
    if (!release) return release;
    // The real release function is copied into the wrapper, which records the event and then calls
    // it. Without that inner call the port would stay registered and the zero counts checked later
    // would fail.
    netpolicy::RelayPortRelease inner = *release;
    return netpolicy::RelayPortRelease([&, inner, port] {
      // Relay ports are released outside the lock, once the record is gone.
      events.push_back("port " + std::to_string(port) +
                       (reg_ptr->contains("job-1") ? " (tracked)" : " (gone)"));
      inner();
    });
  };
  JobRegistry reg(registrar);
  reg_ptr = &reg;
  // The arguments are the job ID, the container ID, whether the job holds a GPU, its GPU index,
  // the cancel function and the exemption from idle pausing. An empty cancel function is accepted.
  reg.trackJob("job-1", "c1", false, 0, {}, false);
  reg.registerSyncCleanup("job-1", [&] { events.push_back("sync"); });
  // The test keeps its own reference to the relay, so the close count can still be read after the
  // registry has dropped the record.
  auto relay = std::make_shared<RecordingRelay>([&] {
    events.push_back(std::string("terminal") + (reg.contains("job-1") ? " (tracked)" : " (gone)"));
  });
  ASSERT_TRUE(reg.setTtydRelay("job-1", relay));
  reg.registerJobRelayPorts("job-1", {18081, 18082});
  int transfer_runs = 0;
  reg.registerTransferCleanup("job-1", [&] { ++transfer_runs; });

  // Untracking runs the sync clean-up, then closes the terminal, then releases the ports in the
  // order they were given. The tags show that the terminal and the ports are handled once
  // contains() is already false; the sync entry carries no tag, so only its place is checked.
  reg.untrackJob("job-1");
  EXPECT_THAT(events,
              ElementsAre("sync", "terminal (gone)", "port 18081 (gone)", "port 18082 (gone)"));
  EXPECT_FALSE(reg.contains("job-1"));
  EXPECT_EQ(ports.registry.registrations(18081), 0u);
  EXPECT_EQ(ports.registry.registrations(18082), 0u);
  EXPECT_EQ(relay->closes, 1);
  // Transfer clean-ups are not part of untracking.
  EXPECT_EQ(transfer_runs, 0);

  // A second untrack, and one of an unknown job, do nothing.
  reg.untrackJob("job-1");
  reg.untrackJob("nobody");
  // Still the four events from the first call: the clean-ups left the registry together with the
  // record, so nothing can run twice.
  EXPECT_EQ(events.size(), 4u);
  EXPECT_EQ(relay->closes, 1);
}

TEST(JobRegistry, ASecondSyncCleanupRunsTheFirst) {
  JobRegistry reg;
  reg.trackJob("job-1", "c1", false, 0, {}, false);
  std::vector<std::string> runs;
  reg.registerSyncCleanup("job-1", [&] { runs.push_back("first"); });
  EXPECT_TRUE(runs.empty());
  // A job has one sync clean-up at a time. Registering a second one runs the first, since simply
  // overwriting it would leave the earlier server with nobody able to stop it.
  reg.registerSyncCleanup("job-1", [&] { runs.push_back("second"); });
  EXPECT_THAT(runs, ElementsAre("first"));
  reg.registerSyncCleanup("job-1", {});  // an absent function changes nothing
  // Stopping runs the current clean-up and forgets it. That is why the repeated stop and the
  // untrack that follow add nothing to the list.
  reg.stopSyncServer("job-1");
  EXPECT_THAT(runs, ElementsAre("first", "second"));
  reg.stopSyncServer("job-1");
  reg.untrackJob("job-1");
  EXPECT_THAT(runs, ElementsAre("first", "second"));

  // A server registered for a job that is no longer tracked is stopped at once.
  reg.registerSyncCleanup("job-1", [&] { runs.push_back("late"); });
  EXPECT_THAT(runs, ElementsAre("first", "second", "late"));
}

TEST(JobRegistry, ASecondTransferCleanupRunsTheFirst) {
  JobRegistry reg;
  std::vector<std::string> runs;
  // The job is not tracked here, and still the clean-up is stored and not run at once. Sync
  // clean-ups behave differently: for an untracked job they run immediately.
  reg.registerTransferCleanup("job-1", [&] { runs.push_back("first"); });
  reg.registerTransferCleanup("job-1", {});
  EXPECT_TRUE(runs.empty());
  // Replacing runs the stored first function; the second is only kept. The empty function passed
  // in between neither ran the first nor displaced it, otherwise "first" would be missing or would
  // have come earlier.
  reg.registerTransferCleanup("job-1", [&] { runs.push_back("second"); });
  EXPECT_THAT(runs, ElementsAre("first"));
}

// A run task that registers its relay ports while the job is being untracked must not leave
// them registered for good: whichever comes last releases them.
TEST(JobRegistry, PortsRegisteredDuringAnUntrackAreNeverLeftBehind) {
  PrivatePorts ports;
  JobRegistry reg(ports.registrar());
  // The scheduler decides which thread gets in first, so the race is repeated 300 times to meet
  // different interleavings. Each round tracks the job afresh, as the previous one ended with it
  // untracked.
  for (int round = 0; round < 300; ++round) {
    reg.trackJob("job-1", "c1", false, 0, {}, false);
    std::atomic<bool> go{false};
    // Both threads spin on the flag, so they leave the loop at nearly the same time. Without it
    // the first thread would often be finished before the second had even started.
    std::thread registering([&] {
      while (!go.load()) {
      }
      // If this call comes first, the untrack finds the ports in the record and releases them. If
      // it comes second, the job is unknown and the call itself has to give back what it
      // registered.
      reg.registerJobRelayPorts("job-1", {18111, 18112});
    });
    std::thread untracking([&] {
      while (!go.load()) {
      }
      reg.untrackJob("job-1");
    });
    go = true;
    registering.join();
    untracking.join();
    ASSERT_FALSE(reg.contains("job-1"));
    ASSERT_EQ(ports.registry.registrations(18111), 0u) << "round " << round;
    ASSERT_EQ(ports.registry.registrations(18112), 0u) << "round " << round;
  }
}

TEST(JobRegistry, OverlappingRelayPortsStayRegisteredDuringReRegistration) {
  PrivatePorts ports;
  constexpr int kShared = 18090;
  // Wraps every release to look at the shared port right after each release.
  std::vector<std::uint32_t> shared_after_release;
  RelayPortRegistrar registrar =
      [&](std::int64_t port) -> core::Result<netpolicy::RelayPortRelease> {
    auto release = ports.registry.registerPort(port);
    if (!release) return release;
    netpolicy::RelayPortRelease inner = *release;
    // The wrapper releases first and samples afterwards, so each entry is the number of
    // registrations the shared port has left once one port of the old list is gone.
    return netpolicy::RelayPortRelease([&, inner] {
      inner();
      shared_after_release.push_back(ports.registry.registrations(kShared));
    });
  };
  JobRegistry reg(registrar);
  reg.trackJob("job-1", "c1", false, 0, {}, false);
  reg.registerJobRelayPorts("job-1", {18080, kShared});
  EXPECT_EQ(ports.registry.registrations(kShared), 1u);

  // Port 18090 is in both lists. Its count goes from 1 to 2 when the new list is registered and
  // back to 1 when the old one is released. Releasing first would take it to 0 for a moment, and a
  // running relay would lose its permission.
  reg.registerJobRelayPorts("job-1", {kShared, 18100});
  // The old list (18080, 18090) was released only after the new one was registered.
  ASSERT_EQ(shared_after_release.size(), 2u);
  // Two samples, one for each port of the old list. Neither may be 0, whichever of the two was
  // released first.
  for (auto count : shared_after_release) EXPECT_GE(count, 1u);
  EXPECT_EQ(ports.registry.registrations(18080), 0u);
  EXPECT_EQ(ports.registry.registrations(kShared), 1u);
  EXPECT_EQ(ports.registry.registrations(18100), 1u);

  reg.stopJobRelayPorts("job-1");
  EXPECT_EQ(ports.registry.registrations(kShared), 0u);
  EXPECT_EQ(ports.registry.registrations(18100), 0u);
  EXPECT_FALSE(ports.registry.isAllowed(18100));
}

TEST(JobRegistry, RelayPortsSkipDuplicatesAndLogFailures) {
  PrivatePorts ports;
  std::vector<std::string> lines;
  std::mutex lines_mu;
  // The sink is process-wide and may be called from another thread, so the lines are collected
  // under a lock.
  core::log::setSink([&](std::string_view line) {
    std::lock_guard lock(lines_mu);
    lines.emplace_back(line);
  });
  JobRegistry reg(ports.registrar());
  reg.trackJob("job-1", "c1", false, 0, {}, false);
  // Five entries give two registrations: 18300 counts once although it is listed twice, 0 and
  // 70000 are not valid ports and are logged, and 18301 is still registered although an entry
  // before it failed.
  reg.registerJobRelayPorts("job-1", {18300, 18300, 0, 18301, 70000});
  // The sink captures local variables by reference, so it has to be removed before they go out of
  // scope. Taking it out before the lines are read also keeps later log output from changing the
  // vector.
  core::log::setSink({});
  EXPECT_EQ(ports.registry.registrations(18300), 1u);
  EXPECT_EQ(ports.registry.registrations(18301), 1u);
  int warnings = 0;
  for (const auto& line : lines) {
    if (line.find("register container relay port failed") == std::string::npos) continue;
    ++warnings;
    EXPECT_THAT(line, HasSubstr("level=WARN"));
    EXPECT_THAT(line, HasSubstr("job_id=job-1"));
    EXPECT_THAT(line, HasSubstr("invalid relay port"));
  }
  // One warning each for 0 and 70000. The duplicate 18300 adds none, because a repeated port is
  // not treated as a failure.
  EXPECT_EQ(warnings, 2);

  // Ports of a job that is not tracked are never left registered.
  reg.registerJobRelayPorts("ghost", {18400});
  EXPECT_EQ(ports.registry.registrations(18400), 0u);
  reg.untrackJob("job-1");
  EXPECT_EQ(ports.registry.registrations(18300), 0u);
}

TEST(JobRegistry, RecordsAndTheirUpdates) {
  // A clock moved by hand: the registry's clock function holds the same shared pointer, so
  // changing the value here changes what it reads as the current time.
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(
      std::chrono::steady_clock::time_point(100h));
  JobRegistry reg({}, [now] { return *now; });
  int cancels = 0;
  reg.trackJob(
      "gpu-a", "ca", true, 1, [&] { ++cancels; }, false);
  reg.trackJob("cpu-b", "cb", false, 0, {}, true);
  reg.trackJob("gpu-c", "", true, 0, {}, false);

  auto a = reg.find("gpu-a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->container_id, "ca");
  EXPECT_EQ(a->started_at, *now);
  EXPECT_TRUE(a->published_host_ports.empty());
  EXPECT_TRUE(reg.find("cpu-b")->skip_idle_pause);

  // Only jobs registered as GPU users are listed, so cpu-b is missing. gpu-c is listed although
  // its container ID is empty.
  auto tracks = reg.gpuTracks();
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(tracks[0].id, "gpu-a");
  EXPECT_EQ(tracks[0].idx, 1);
  EXPECT_EQ(tracks[0].container_id, "ca");
  EXPECT_EQ(tracks[1].id, "gpu-c");

  EXPECT_TRUE(reg.setPublishedHostPorts("gpu-a", {8000, 9000}));
  // The 0 is dropped, and 9000, which gpu-a has published as well, appears once in the combined
  // set. That leaves 8000, 9000 and 7000.
  EXPECT_TRUE(reg.setPublishedHostPorts("cpu-b", {9000, 0, 7000}));
  EXPECT_FALSE(reg.setPublishedHostPorts("nobody", {1}));
  EXPECT_THAT(reg.publishedHostPorts(), UnorderedElementsAre(8000, 9000, 7000));

  // The registry hands the function out and does not call it itself: the counter reaches 1 only
  // through the call made here. An unknown job gives an empty function, which must not be called.
  auto cancel = reg.cancelFunction("gpu-a");
  ASSERT_TRUE(cancel);
  cancel();
  EXPECT_EQ(cancels, 1);
  EXPECT_FALSE(reg.cancelFunction("nobody"));

  JobSpec spec;
  spec.job_id = "gpu-a";
  EXPECT_TRUE(reg.setTtydSpec("gpu-a", spec));
  EXPECT_EQ(reg.find("gpu-a")->ttyd_spec, spec);
  EXPECT_FALSE(reg.markSkipIdlePause("nobody"));

  // Registering an ID again replaces its record; the replaced terminal relay is closed.
  auto relay = std::make_shared<RecordingRelay>(nullptr);
  ASSERT_TRUE(reg.setTtydRelay("gpu-a", relay));
  ASSERT_TRUE(reg.setTtydRelay("gpu-a", relay));  // the same relay again stays open
  EXPECT_EQ(relay->closes, 0);
  *now += 1h;
  // Registering the ID again starts a new record: the container and start time are new, the
  // terminal spec is gone and the old relay is closed. The count stays at 3 because the record is
  // replaced, not added.
  reg.trackJob("gpu-a", "ca2", false, 0, {}, false);
  EXPECT_EQ(relay->closes, 1);
  EXPECT_EQ(reg.count(), 3);
  EXPECT_EQ(reg.find("gpu-a")->container_id, "ca2");
  EXPECT_EQ(reg.find("gpu-a")->started_at, *now);
  EXPECT_FALSE(reg.find("gpu-a")->ttyd_spec.has_value());

  auto orphan = std::make_shared<RecordingRelay>(nullptr);
  // When the job is unknown the relay is refused but not closed, so closing it stays with the
  // caller, who has to look at the return value.
  EXPECT_FALSE(reg.setTtydRelay("nobody", orphan));
  EXPECT_EQ(orphan->closes, 0);
}

// ---------------------------------------------------------------------------------------------
// Container process lists

class ProcessTree {
 public:
  // Both paths point into a temporary directory that stands in for the host's process and
  // control-group file systems. They hold only as long as this object exists.
  ProcessFsPaths paths() const { return {dir_.path() / "proc", dir_.path() / "cgroup"}; }
  void process(int pid, int ppid, const std::string& cgroup_text) {
    auto dir = dir_.path() / "proc" / std::to_string(pid);
    fs::create_directories(dir);
    agent::testing::writeTextFile(dir / "cgroup", cgroup_text);
    // The command name holds a blank and a closing parenthesis on purpose. A reader that splits at
    // blanks or stops at the first ')' would pick the wrong field as the parent; only what follows
    // the last ')' can be relied on.
    agent::testing::writeTextFile(
        dir / "stat", std::to_string(pid) + " (sle ep) x) S " + std::to_string(ppid) + " 1 1 0\n");
  }
  // rel is taken below the cgroup root and starts with the directory of the hierarchy, as in
  // "pids/docker/abc". file() below works from the temporary root instead, so its paths begin with
  // "cgroup/" or "proc/".
  void group(const std::string& rel, const std::string& procs) {
    auto dir = dir_.path() / "cgroup" / rel;
    fs::create_directories(dir);
    agent::testing::writeTextFile(dir / "cgroup.procs", procs);
  }
  void file(const std::string& rel, const std::string& text) {
    auto path = dir_.path() / rel;
    fs::create_directories(path.parent_path());
    agent::testing::writeTextFile(path, text);
  }

 private:
  agent::testing::TempDir dir_;
};

TEST(ContainerProcesses, ParsesProcFiles) {
  // Six lines give four entries in their original order. "garbage" has no fields to split, and the
  // memory line is dropped because its path does not begin with a slash.
  auto m = parseProcCgroup(
      "8:pids:/docker/abc\n1:cpu,cpuacct:/docker/abc\n9:name=systemd:/docker/abc\n0::/\n"
      "garbage\n5:memory:relative\n");
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].hierarchy_id, "8");
  EXPECT_THAT(m[0].controllers, ElementsAre("pids"));
  EXPECT_EQ(m[0].path, "/docker/abc");
  EXPECT_THAT(m[1].controllers, ElementsAre("cpu", "cpuacct"));
  EXPECT_THAT(m[2].controllers, ElementsAre("name=systemd"));
  // The line "0::/" belongs to the unified hierarchy, whose controller field is empty. It has to
  // give an empty list, not a list holding one empty name.
  EXPECT_TRUE(m[3].controllers.empty());
  EXPECT_EQ(m[3].path, "/");

  EXPECT_EQ(parentPidFromStat("42 (sh) S 7 42 42 0"), 7);
  // The parent is the second field after the last ')'. Here the text left is " R 13 1", so the
  // state is R and the parent 13. A line without a closing parenthesis, or without a field after
  // the state, gives -1.
  EXPECT_EQ(parentPidFromStat("42 (a) b (c)) R 13 1"), 13);
  EXPECT_EQ(parentPidFromStat("42 (sh"), -1);
  EXPECT_EQ(parentPidFromStat("42 (sh) S"), -1);
}

TEST(ContainerProcesses, CollectsTheWholeControlGroup) {
  const std::string v1 =
      "9:name=systemd:/docker/abc\n8:pids:/docker/abc\n2:cpu,cpuacct:/docker/abc\n0::/\n";
  // build fills a new tree around main process 100, and want is the exact result in ascending
  // order. In the hybrid case the file lists 105 before 100, so the order of the file is not
  // simply passed on.
  struct Case {
    std::string name;
    std::function<void(ProcessTree&)> build;
    std::vector<int> want;
  };
  std::vector<Case> cases = {
      {"v1 pids hierarchy with a nested group",
       [&](ProcessTree& t) {
         // The pids hierarchy is used although another line comes first. Process 102 is found only
         // by going down into the nested group, and the cpu group lists 100 alone, so choosing it
         // would lose two processes.
         t.process(100, 1, v1);
         t.group("pids/docker/abc", "100\n101\n");
         t.group("pids/docker/abc/inner", "102\n");
         t.group("cpu,cpuacct/docker/abc", "100\n");
       },
       {100, 101, 102}},
      {"v1 without a pids hierarchy uses the next one",
       [&](ProcessTree& t) {
         // With several controllers on one hierarchy the directory bears the whole comma-joined
         // list, here "cpu,cpuacct".
         t.process(100, 1, "2:cpu,cpuacct:/docker/abc\n");
         t.group("cpu,cpuacct/docker/abc", "100\n103\n");
       },
       {100, 103}},
      {"named hierarchy mounted under its name",
       [&](ProcessTree& t) {
         t.process(100, 1, "9:name=systemd:/docker/abc\n");
         t.group("systemd/docker/abc", "100\n104\n");
       },
       {100, 104}},
      {"unified hierarchy at the root",
       [&](ProcessTree& t) {
         t.process(100, 1, "0::/system.slice/docker-abc.scope\n");
         // A cgroup.controllers file at the root marks a pure unified mount. The path from the
         // "0::" line is then looked up directly below the root, not below a controller's
         // directory.
         t.file("cgroup/cgroup.controllers", "cpu memory pids\n");
         t.group("system.slice/docker-abc.scope", "100\n105\n");
       },
       {100, 105}},
      {"unified hierarchy of a hybrid host",
       [&](ProcessTree& t) {
         // The cpu line points at the root group, which is not particular to the container, so it
         // is passed over. The unified hierarchy of such a host lies under "unified".
         t.process(100, 1, "1:cpu:/\n0::/docker/abc\n");
         t.group("unified/docker/abc", "105\n100\n");
       },
       {100, 105}},
      {"a group without the main process is not the container's",
       [&](ProcessTree& t) {
         // The pids group exists but lists only 300. Because main process 100 is not in it, the
         // group is rejected and the next hierarchy, which does list 100, supplies the answer.
         t.process(100, 1, "8:pids:/docker/abc\n2:cpu:/docker/abc\n");
         t.group("pids/docker/abc", "300\n");
         t.group("cpu/docker/abc", "100\n106\n");
       },
       {100, 106}},
      {"root groups fall back to the process tree",
       [&](ProcessTree& t) {
         t.process(100, 1, "8:pids:/\n0::/\n");
         // The root group also holds 1 and 200, which are not the container's. The result comes
         // from parent links instead: 101 is a child of 100 and 102 of 101, while 200 descends
         // from 1 and stays out.
         t.group("pids", "1\n100\n101\n102\n200\n");
         t.process(101, 100, "8:pids:/\n");
         t.process(102, 101, "8:pids:/\n");
         t.process(200, 1, "8:pids:/\n");
       },
       {100, 101, 102}},
      {"unreadable cgroup file: the main process at least",
       [&](ProcessTree& t) { t.file("proc/100/stat", "100 (x) S 1"); },
       {100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new tree. Files left from an earlier case, such as a matching pids group,
    // would otherwise change which hierarchy is chosen.
    ProcessTree tree;
    c.build(tree);
    EXPECT_EQ(containerProcessIds(100, tree.paths()), c.want);
  }
  ProcessTree empty;
  // PID 0 means that there is no main process, so the list is empty. For a real PID the list holds
  // at least that PID, even when its cgroup file cannot be read.
  EXPECT_TRUE(containerProcessIds(0, empty.paths()).empty());
}

// ---------------------------------------------------------------------------------------------
// The executor against a scripted engine

using engine::testing::FakeEngine;

// One row of the scripted engine's table. The default is a running container without a PID whose
// statistics fail, so a test names only the fields that matter to it. With has_config off, the
// inspect answer has no Config object at all.
struct FakeContainer {
  std::string id{};
  std::string name{};
  std::string status = "running";
  bool paused = false;
  int pid = 0;
  std::vector<std::string> env{};
  std::map<std::string, std::string> labels{};
  std::optional<std::string> stats_body{};  // nullopt: the stats call fails
  bool stats_hang = false;                  // the stats call is never answered
  bool has_config = true;
};

struct FakeNetwork {
  std::string id;
  std::string name;
  bool internal = false;
};

// The engine's container, pause, stats and network endpoints over a table of containers.
class FakeDocker {
 public:
  // Requests are answered by handle(), which uses the tables below. Members are constructed in the
  // order of their declaration, so with engine_ last the mutex and the tables exist before the
  // first request can arrive.
  FakeDocker() : engine_([this](const FakeEngine::Request& r) { return handle(r); }) {}

  // The time-out is read when this is called, so a test that changes request_timeout has to do so
  // before it makes its executor. The fixed API version is the one plainPath() strips again.
  std::shared_ptr<engine::Client> client() const {
    engine::ClientOptions o;
    o.host = engine_.host();
    o.api_version = "1.41";
    o.request_timeout = request_timeout;
    return engine::Client::create(o).value();
  }
  // The engine client's own bound on one request (the agent's default is minutes).
  std::chrono::seconds request_timeout = 5s;

  void add(FakeContainer c) {
    std::lock_guard lock(mu_);
    // std::move is only a cast here, so c.id can still be read as the key before the assignment
    // empties c. Adding an ID that is already present replaces its row.
    containers_[c.id] = std::move(c);
  }
  // The callback runs with the mutex held, so it must not call back into this object, which would
  // lock it again. An unknown ID makes at() throw.
  void update(const std::string& id, const std::function<void(FakeContainer&)>& fn) {
    std::lock_guard lock(mu_);
    fn(containers_.at(id));
  }
  bool exists(const std::string& id) const {
    std::lock_guard lock(mu_);
    return containers_.contains(id);
  }
  void addNetwork(FakeNetwork n) {
    std::lock_guard lock(mu_);
    networks_.push_back(std::move(n));
  }
  std::vector<FakeNetwork> networks() const {
    std::lock_guard lock(mu_);
    return networks_;
  }
  void failNetworkList() {
    std::lock_guard lock(mu_);
    fail_network_list_ = true;
  }
  // Requests whose method and path (without version and query) start with `prefix`,
  // e.g. "GET /containers/c1/json".
  int count(const std::string& prefix) const {
    // The numbers come from the engine's own request log, not from the tables. The comparison is
    // by prefix: "DELETE" counts every deletion, and "GET /containers/c1" would also match c10,
    // whereas adding "/json" makes it exact.
    int n = 0;
    for (const auto& r : engine_.requests()) {
      if ((r.method + " " + plainPath(r.target)).starts_with(prefix)) ++n;
    }
    return n;
  }

 private:
  static std::string plainPath(const std::string& target) {
    // Turns "/v1.41/containers/c1/json?size=1" into "/containers/c1/json". Without a '?', find
    // gives npos and substr keeps the whole target; the 6 is the length of "/v1.41".
    std::string path = target.substr(0, target.find('?'));
    if (path.starts_with("/v1.41")) path.erase(0, 6);
    return path;
  }

  static FakeEngine::Reply reply(int status, const std::string& body) {
    FakeEngine::Reply r;
    r.writes = {FakeEngine::answer(status, status < 300 ? "OK" : "Error", body,
                                   "Content-Type: application/json\r\n")};
    return r;
  }
  // Engine errors carry their text in a "message" field. The tests compare the executor's error
  // messages with exactly this text, so a change of wording here has to be made there too.
  static FakeEngine::Reply message(int status, const std::string& text) {
    boost::json::object o;
    o["message"] = text;
    return reply(status, boost::json::serialize(o));
  }

  // Accepts an ID or a name, as the engine does. The caller must hold mu_, and the pointer goes
  // straight into the map, so it is valid only under that lock and until the row is erased.
  FakeContainer* findLocked(const std::string& key) {
    for (auto& [id, c] : containers_) {
      if (id == key || c.name == key) return &c;
    }
    return nullptr;
  }

  static std::string inspectJson(const FakeContainer& c) {
    boost::json::object state;
    // A paused container reports "paused" as its status while Running stays true, because pausing
    // freezes the processes without ending them. Code that looks at Running alone cannot see the
    // pause.
    state["Status"] = c.paused ? "paused" : c.status;
    state["Running"] = c.status == "running";
    state["Paused"] = c.paused;
    state["Pid"] = c.pid;
    boost::json::object o;
    o["Id"] = c.id;
    // The engine reports container names with a leading slash; the table keeps them without it.
    o["Name"] = "/" + c.name;
    o["State"] = std::move(state);
    if (c.has_config) {
      boost::json::array env;
      for (const auto& e : c.env) env.emplace_back(e);
      boost::json::object labels;
      for (const auto& [k, v] : c.labels) labels[k] = v;
      boost::json::object config;
      config["Env"] = std::move(env);
      config["Labels"] = std::move(labels);
      o["Config"] = std::move(config);
    }
    return boost::json::serialize(o);
  }

  static std::string networkJson(const FakeNetwork& n) {
    boost::json::object o;
    o["Id"] = n.id;
    o["Name"] = n.name;
    o["Driver"] = "bridge";
    o["Internal"] = n.internal;
    return boost::json::serialize(o);
  }

  FakeEngine::Reply handle(const FakeEngine::Request& req) {
    const std::string path = plainPath(req.target);
    // One lock covers the whole request, so looking a row up and changing it happen in one step
    // with respect to the test thread's add() and update().
    std::lock_guard lock(mu_);
    if (path == "/networks" && req.method == "GET") {
      if (fail_network_list_) return message(500, "network listing broke");
      std::string body = "[";
      for (std::size_t i = 0; i < networks_.size(); ++i) {
        if (i > 0) body += ",";
        body += networkJson(networks_[i]);
      }
      return reply(200, body + "]");
    }
    // This test must come before the "/networks/" prefix below, which would otherwise take
    // "create" for a network ID. at() throws when Name or Internal is absent, so a creation that
    // does not say whether the network is internal is not accepted.
    if (path == "/networks/create" && req.method == "POST") {
      auto parsed = boost::json::parse(req.body).as_object();
      FakeNetwork n;
      n.id = "net-" + std::to_string(networks_.size() + 1);
      n.name = std::string(parsed.at("Name").as_string());
      n.internal = parsed.at("Internal").as_bool();
      networks_.push_back(n);
      return reply(201, R"({"Id":")" + n.id + R"("})");
    }
    if (path.starts_with("/networks/")) {
      const std::string id = path.substr(10);
      for (const auto& n : networks_) {
        if (n.id == id || n.name == id) return reply(200, networkJson(n));
      }
      return message(404, "network " + id + " not found");
    }
    if (!path.starts_with("/containers/")) return message(404, "page not found");
    // The 12 is the length of "/containers/". "c1/json" splits into key "c1" and operation "json";
    // a bare "c1" has no slash, so the key is the whole rest and the operation is empty, which is
    // the form a deletion uses.
    std::string rest = path.substr(12);
    const auto slash = rest.find('/');
    const std::string key = rest.substr(0, slash);
    const std::string op = slash == std::string::npos ? "" : rest.substr(slash + 1);
    FakeContainer* c = findLocked(key);
    if (c == nullptr) return message(404, "No such container: " + key);
    if (op == "json") return reply(200, inspectJson(*c));
    if (op == "pause") {
      // A second pause is an error and leaves the state alone, and unpausing a running container
      // is treated likewise. Both answer 500, so only the text tells the client what went wrong.
      if (c->paused) return message(500, "Container " + c->id + " is already paused");
      c->paused = true;
      return reply(204, "");
    }
    if (op == "unpause") {
      if (!c->paused) return message(500, "Container " + c->id + " is not paused");
      c->paused = false;
      return reply(204, "");
    }
    if (op == "stats") {
      if (c->stats_hang) {
        FakeEngine::Reply silent;
        silent.hang = true;
        return silent;
      }
      if (!c->stats_body) return message(500, "stats of " + c->id + " broke");
      return reply(200, *c->stats_body);
    }
    // The row is erased, so the next lookup of this ID or name gives 404. c points into the erased
    // row and must not be used afterwards.
    if (op.empty() && req.method == "DELETE") {
      containers_.erase(c->id);
      return reply(204, "");
    }
    return message(404, "page not found");
  }

  mutable std::mutex mu_;
  std::map<std::string, FakeContainer> containers_;
  std::vector<FakeNetwork> networks_;
  bool fail_network_list_ = false;
  FakeEngine engine_;  // last: stops serving before the tables go
};

// Builds a statistics answer in which only the memory usage varies. The limit is 1 GiB, and 3 <<
// 20 bytes come out as 3 MiB.
std::string memoryStats(std::int64_t bytes) {
  return R"({"read":"2025-03-04T10:00:00Z","memory_stats":{"usage":)" + std::to_string(bytes) +
         R"(,"limit":1073741824},"cpu_stats":{}})";
}

class ExecutorTest : public ::testing::Test {
 protected:
  using TimePoint = std::chrono::steady_clock::time_point;

  void SetUp() override {
    // The tenant network exists and is internal before any executor is made, so creation finds it
    // and has nothing to create. Tests of the other situations use a FakeDocker of their own.
    docker_.addNetwork({"net-tenant", std::string(kTenantNetworkName), true});
  }

  ExecutorOptions options() {
    ExecutorOptions o;
    o.blocking = &pool_;
    // The clock function holds its own reference to the time value. advance() therefore moves the
    // clock of executors that already exist.
    auto now = now_;
    o.clock = [now] { return *now; };
    o.relay_ports = ports_.registrar();
    o.process_fs = tree_.paths();
    // Nothing is ever put into this directory, so the probe's program does not exist and no real
    // GPU tool of the host can be started. Tests that need GPU figures put a fake program here.
    o.gpu_probe.program = (missing_.path() / "nvidia-smi").string();
    o.gpu_probe.timeout = 5s;
    return o;
  }

  std::shared_ptr<Executor> makeExecutor(ExecutorOptions o) {
    auto created = core::runBlocking(Executor::create(std::move(o), docker_.client()));
    EXPECT_TRUE(created.has_value()) << created.error().message();
    // A failed creation is reported and gives a null pointer, so each test checks the pointer
    // before using it.
    return created ? *created : nullptr;
  }
  std::shared_ptr<Executor> makeExecutor() { return makeExecutor(options()); }

  void advance(std::chrono::steady_clock::duration d) { *now_ += d; }

  static core::Context ctx() { return core::Context().withTimeout(10s); }

  FakeDocker docker_;
  // Executors keep a pointer to this pool, and their registrar points at ports_ below. The tests
  // hold executors in local variables, which are gone before the fixture's members are destroyed.
  asio::thread_pool pool_{1};
  std::shared_ptr<TimePoint> now_ = std::make_shared<TimePoint>(TimePoint(1000h));
  PrivatePorts ports_;
  ProcessTree tree_;
  agent::testing::TempDir missing_;
};

TEST_F(ExecutorTest, CreationKeepsSettingsAndEnsuresTheManagedNetwork) {
  ExecutorOptions o = options();
  o.network_mode = "custom-net";
  o.storage.endpoint = "127.0.0.1:9000";
  o.storage.bucket = "ckpt";
  auto executor = makeExecutor(std::move(o));
  ASSERT_TRUE(executor);
  // The requested "custom-net" does not survive: the executor puts its jobs on the managed tenant
  // network whatever mode was asked for.
  EXPECT_EQ(executor->networkMode(), "orvane-tenant");
  EXPECT_EQ(executor->maxRuntime(), std::chrono::nanoseconds(24h));
  EXPECT_EQ(executor->publicHost(), "127.0.0.1");
  EXPECT_EQ(executor->storageConfig().bucket, "ckpt");
  // An endpoint and a bucket are kept in the configuration but are not enough by themselves to
  // switch storage on.
  EXPECT_FALSE(executor->storageEnabled());
  EXPECT_EQ(docker_.count("POST /networks/create"), 0);

  ExecutorOptions given = options();
  given.default_max_runtime = 90min;
  given.public_host = "10.1.2.3";
  auto second = makeExecutor(std::move(given));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->maxRuntime(), std::chrono::nanoseconds(90min));
  EXPECT_EQ(second->publicHost(), "10.1.2.3");
}

TEST_F(ExecutorTest, CreationFailsWithoutASecureTenantNetwork) {
  struct Case {
    std::string name;
    std::function<void(FakeDocker&)> setup;
    std::string want_error;  // empty: success
  };
  std::vector<Case> cases = {
      {"missing network is created internal", [](FakeDocker&) {}, ""},
      {"a longer name does not count",
       [](FakeDocker& d) {
         // The engine's name filter also matches parts of a name, so a listing can return
         // "orvane-tenant-old". Only an exact match may count; here the right network is still
         // missing and has to be created.
         d.addNetwork({"n-old", "orvane-tenant-old", true});
       },
       ""},
      {"existing network that is not internal",
       [](FakeDocker& d) {
         // An open network of the right name is refused and neither used nor replaced. Accepting
         // it would give tenants the outside access that the internal flag is there to prevent.
         d.addNetwork({"n-open", "orvane-tenant", false});
       },
       "secure tenant network unavailable: existing network orvane-tenant is not internal"},
      {"listing fails", [](FakeDocker& d) { d.failNetworkList(); },
       "secure tenant network unavailable: network listing broke"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's docker_ already has the network, so each case starts with an engine that has
    // none.
    FakeDocker docker;
    c.setup(docker);
    auto created = core::runBlocking(Executor::create(options(), docker.client()));
    if (!c.want_error.empty()) {
      ASSERT_FALSE(created.has_value());
      EXPECT_EQ(created.error().message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(created.has_value()) << created.error().message();
    EXPECT_EQ((*created)->networkMode(), "orvane-tenant");
    // In both successful cases exactly one network is created, including the one where a similarly
    // named network was already listed.
    EXPECT_EQ(docker.count("POST /networks/create"), 1);
    bool found = false;
    for (const auto& n : docker.networks()) {
      if (n.name == "orvane-tenant") {
        found = true;
        EXPECT_TRUE(n.internal);
      }
    }
    EXPECT_TRUE(found);
  }

  ExecutorOptions no_pool = options();
  // The worker pool is required. Without it creation stops with an invalid-argument error and
  // gives no half-usable executor.
  no_pool.blocking = nullptr;
  auto refused = core::runBlocking(Executor::create(std::move(no_pool), docker_.client()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), core::Errc::kInvalidArgument);
}

TEST_F(ExecutorTest, ActiveAndRunningCountsAgreeUnderConcurrentRegistration) {
  auto executor = makeExecutor();
  ASSERT_TRUE(executor);
  constexpr int kThreads = 4;
  constexpr int kRounds = 50;
  constexpr int kPerThread = 5;
  std::atomic<int> mismatches{0};
  // Runs on the main thread while all workers wait at the barrier, so the three counts describe
  // the same moment and have to agree with each other and with the expected number.
  auto check = [&](int want) {
    const int active = executor->activeCount();
    const int running = executor->runningCount();
    if (active != running || active != want ||
        static_cast<int>(executor->runningJobIds().size()) != want) {
      mismatches.fetch_add(1);
    }
  };
  int expected = 0;
  // The extra place is for the main thread. Each round has four meeting points, and both loops
  // must arrive the same number of times, or the test would hang.
  std::barrier sync(kThreads + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kPerThread; ++i) {
          executor->trackJob(fmt::format("t{}-r{}-{}", t, round, i), "c", false, 0, {}, false);
        }
        sync.arrive_and_wait();  // registered
        sync.arrive_and_wait();  // checked
        // Each thread leaves its last job registered, so the total grows by four a round. The
        // counts go 20, 4, 24, 8 and so on, which would show removals that hit the wrong records.
        for (int i = 0; i < kPerThread - 1; ++i) {
          executor->untrackJob(fmt::format("t{}-r{}-{}", t, round, i));
        }
        sync.arrive_and_wait();  // unregistered
        sync.arrive_and_wait();  // checked
      }
    });
  }
  for (int round = 0; round < kRounds; ++round) {
    sync.arrive_and_wait();
    expected += kThreads * kPerThread;
    check(expected);
    sync.arrive_and_wait();
    sync.arrive_and_wait();
    expected -= kThreads * (kPerThread - 1);
    check(expected);
    sync.arrive_and_wait();
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  // One job for each thread and round is left: 4 times 50, or 200.
  EXPECT_EQ(executor->activeCount(), kThreads * kRounds);
  EXPECT_EQ(executor->activeJobCount(), executor->runningCount());
}

TEST_F(ExecutorTest, SkipIdlePauseAfterTheGracePeriodAsksTheContainer) {
  auto executor = makeExecutor();
  ASSERT_TRUE(executor);
  struct Case {
    std::string name;
    std::vector<std::string> env;
    bool has_config = true;
    bool want;
  };
  // Values are trimmed and compared without regard to case, so " 1 " and "TRUE" switch the
  // exemption on. An entry is split at its first '=', so "ORVANE_ALWAYS_ON=1=2" has the value
  // "1=2", which does not count as on.
  std::vector<Case> cases = {
      {"no switches", {"PATH=/bin", "ORVANE_DEVBOX=1"}, true, false},
      {"no idle pause", {"ORVANE_NO_IDLE_PAUSE= 1 "}, true, true},
      {"always on, any case", {"ORVANE_ALWAYS_ON=TRUE"}, true, true},
      {"always on yes", {"ORVANE_ALWAYS_ON=yes"}, true, true},
      {"switch off", {"ORVANE_NO_IDLE_PAUSE=0", "ORVANE_ALWAYS_ON=no"}, true, false},
      {"value holding '='", {"ORVANE_ALWAYS_ON=1=2"}, true, false},
      {"no configuration", {}, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string job = "job-" + std::to_string(n);
    const std::string id = "c-" + std::to_string(n++);
    docker_.add({.id = id, .name = "orvane-job-" + job, .env = c.env, .has_config = c.has_config});
    executor->trackJob(job, id, false, 0, {}, false);
    const auto inspections = [&] { return docker_.count("GET /containers/" + id + "/json"); };

    // At 19 minutes the job is still within its grace period. One minute later it is exactly 20
    // minutes old, and from then on the container's environment decides.
    advance(19min);
    EXPECT_TRUE(core::runBlocking(executor->skipIdlePauseAsync(ctx(), job)));
    EXPECT_TRUE(core::runBlocking(executor->skipIdlePauseAsync(ctx(), job)));
    EXPECT_EQ(inspections(), 0);  // fresh jobs are exempt without asking the engine

    advance(1min);
    EXPECT_EQ(core::runBlocking(executor->skipIdlePauseAsync(ctx(), job)), c.want);
    EXPECT_EQ(inspections(), 1);
    EXPECT_EQ(core::runBlocking(executor->skipIdlePauseAsync(ctx(), job)), c.want);
    // Only a positive answer is kept: a negative one is asked again next time.
    EXPECT_EQ(inspections(), c.want ? 1 : 2);
    EXPECT_EQ(executor->registry().find(job)->skip_idle_pause, c.want);
    executor->untrackJob(job);
    *now_ -= 20min;
  }

  // Exempt from registration on, without asking; unknown jobs and vanished containers: false.
  executor->trackJob("flagged", "c-x", false, 0, {}, true);
  advance(2h);
  EXPECT_TRUE(core::runBlocking(executor->skipIdlePauseAsync(ctx(), "flagged")));
  EXPECT_FALSE(core::runBlocking(executor->skipIdlePauseAsync(ctx(), "nobody")));
  // Registered after the clock had moved, so these two jobs need 21 minutes of their own to leave
  // the grace period. Otherwise they would be exempt for being new, and the lookup would not be
  // tested.
  executor->trackJob("vanished", "c-gone", false, 0, {}, false);
  executor->trackJob("blank", "", false, 0, {}, false);
  advance(21min);
  EXPECT_FALSE(core::runBlocking(executor->skipIdlePauseAsync(ctx(), "vanished")));
  EXPECT_FALSE(core::runBlocking(executor->skipIdlePauseAsync(ctx(), "blank")));
  EXPECT_EQ(docker_.count("GET /containers/c-x/json"), 0);
}

TEST_F(ExecutorTest, SkipIdlePauseKeepsAPositiveAnswer) {
  auto executor = makeExecutor();
  ASSERT_TRUE(executor);
  docker_.add({.id = "c1", .name = "orvane-job-j1", .env = {"ORVANE_ALWAYS_ON=1"}});
  executor->trackJob("j1", "c1", false, 0, {}, false);
  advance(20min);
  EXPECT_TRUE(core::runBlocking(executor->skipIdlePauseAsync(ctx(), "j1")));
  // The container's answer is not asked again, even if it would differ now.
  docker_.update("c1", [](FakeContainer& c) { c.env.clear(); });
  // The environment is empty by now, so a second inspection would answer no. The single request
  // counted below shows that the answer came from the record.
  advance(5h);
  EXPECT_TRUE(core::runBlocking(executor->skipIdlePauseAsync(ctx(), "j1")));
  EXPECT_TRUE(core::runBlocking(executor->skipIdlePauseAsync(ctx(), "j1")));
  EXPECT_EQ(docker_.count("GET /containers/c1/json"), 1);
}

TEST_F(ExecutorTest, PauseAndUnpausePassEngineErrorsThrough) {
  auto executor = makeExecutor();
  ASSERT_TRUE(executor);
  docker_.add({.id = "c1", .name = "orvane-job-j1"});
  executor->trackJob("j1", "c1", false, 0, {}, false);
  const auto c = ctx();

  // The pause queries give a plain yes or no. An unknown job and a vanished container therefore
  // also read as not paused, as the checks further down show.
  EXPECT_FALSE(core::runBlocking(executor->isJobPaused(c, "j1")));
  ASSERT_TRUE(core::runBlocking(executor->pauseJob(c, "j1")).has_value());
  EXPECT_TRUE(core::runBlocking(executor->isJobPaused(c, "j1")));
  EXPECT_TRUE(core::runBlocking(executor->isContainerPaused(c, "j1")));
  ASSERT_TRUE(core::runBlocking(executor->unpauseJob(c, "j1")).has_value());
  EXPECT_FALSE(core::runBlocking(executor->isJobPaused(c, "j1")));

  auto again = core::runBlocking(executor->unpauseJob(c, "j1"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "Container c1 is not paused");
  // The engine answers 500, which does not say much by itself. The error still arrives as
  // kNotPaused, so callers can recognise it without comparing texts.
  EXPECT_EQ(again.error().code(), core::Errc::kNotPaused);

  for (const auto& job : {"nobody", "j1-other"}) {
    SCOPED_TRACE(job);
    auto paused = core::runBlocking(executor->pauseJob(c, job));
    ASSERT_FALSE(paused.has_value());
    EXPECT_EQ(paused.error().message(), std::string("job not running: ") + job);
    EXPECT_EQ(paused.error().code(), core::Errc::kNotFound);
    auto unpaused = core::runBlocking(executor->unpauseJob(c, job));
    ASSERT_FALSE(unpaused.has_value());
    EXPECT_EQ(unpaused.error().message(), std::string("job not running: ") + job);
    EXPECT_FALSE(core::runBlocking(executor->isJobPaused(c, job)));
  }

  // A registered job whose container is gone: the engine's own error, unchanged.
  executor->trackJob("gone", "c-gone", false, 0, {}, false);
  auto gone = core::runBlocking(executor->pauseJob(c, "gone"));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), "No such container: c-gone");
  EXPECT_EQ(gone.error().code(), core::Errc::kNotFound);
  EXPECT_FALSE(core::runBlocking(executor->isJobPaused(c, "gone")));
}

TEST_F(ExecutorTest, ContainerPidsListsEveryProcessOfTheContainer) {
  auto executor = makeExecutor();
  ASSERT_TRUE(executor);
  docker_.add({.id = "c1", .name = "n1", .pid = 500});
  docker_.add({.id = "c-stopped", .name = "n2", .status = "exited", .pid = 0});
  // The PID comes from the engine's inspect answer, 500, and is then looked up in the fake process
  // files. The group lists two more processes that the engine's answer says nothing about.
  tree_.process(500, 1, "8:pids:/docker/c1\n");
  tree_.group("pids/docker/c1", "500\n501\n502\n");
  executor->trackJob("j1", "c1", false, 0, {}, false);
  executor->trackJob("j-stopped", "c-stopped", false, 0, {}, false);
  executor->trackJob("j-gone", "c-gone", false, 0, {}, false);
  const auto c = ctx();

  auto pids = core::runBlocking(executor->containerPids(c, "j1"));
  ASSERT_TRUE(pids.has_value()) << pids.error().message();
  EXPECT_THAT(*pids, ElementsAre(500, 501, 502));

  struct Case {
    std::string job;
    std::string want;
  };
  // Three different failures: no record, a container with PID 0, and a container the engine does
  // not know. The last gets the prefix "inspect container: ", whereas pauseJob passes the engine's
  // text on unchanged.
  for (const auto& e :
       std::vector<Case>{{"nobody", "job not running: nobody"},
                         {"j-stopped", "container has no running PID"},
                         {"j-gone", "inspect container: No such container: c-gone"}}) {
    SCOPED_TRACE(e.job);
    auto failed = core::runBlocking(executor->containerPids(c, e.job));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), e.want);
  }
}

TEST_F(ExecutorTest, TenantStatsWithoutJobsIsZeroAndProbesNothing) {
  agent::testing::FakeNvidiaSmi smi;
  ExecutorOptions o = options();
  o.gpu_probe.program = smi.program().string();
  auto executor = makeExecutor(std::move(o));
  ASSERT_TRUE(executor);
  auto stats = core::runBlocking(executor->tenantStats(ctx()));
  EXPECT_EQ(stats.gpu_util_pct, 0);
  EXPECT_EQ(stats.gpu_mem_used_mb, 0);
  EXPECT_EQ(stats.ram_used_mb, 0);
  // With no jobs the totals are known to be zero, so neither the GPU tool nor the engine's
  // container endpoints are called.
  EXPECT_TRUE(smi.calls().empty());
  EXPECT_EQ(docker_.count("GET /containers"), 0);
}

TEST_F(ExecutorTest, TenantStatsSumsMemoryAndCountsEveryProcessOnTheGpu) {
  agent::testing::FakeNvidiaSmi smi;
  // 501 is a child of the first container's main process; 9999 belongs to nobody of ours.
  smi.setAnswer("pmon",
                "# gpu pid type sm mem enc dec command\n"
                "    0   500   C    5   1   -   -   main\n"
                "    0   501   C   40  10   -   -   child\n"
                "    1   600   C   15   3   -   -   other\n"
                "    1  9999   G   30  12   -   -   Xorg\n");
  // Each line holds a PID and its GPU memory in MiB. Process 500 is missing and adds nothing to
  // the memory, although it does have a utilisation figure above.
  smi.setAnswer("apps", "501, 2048\n600, 512\n9999, 700\n");
  ExecutorOptions o = options();
  o.gpu_probe.program = smi.program().string();
  auto executor = makeExecutor(std::move(o));
  ASSERT_TRUE(executor);

  // 3.5 MiB counts as 3, 2 MiB + 1 byte as 2: whole MiB per container.
  docker_.add({.id = "c1", .name = "n1", .pid = 500, .stats_body = memoryStats(3670016)});
  docker_.add({.id = "c2", .name = "n2", .pid = 600, .stats_body = memoryStats(2097153)});
  // Statistics fail: left out of the RAM sum; its processes still count on the GPU.
  docker_.add({.id = "c3", .name = "n3", .pid = 700});
  // Statistics that do not decode are left out too.
  docker_.add({.id = "c4", .name = "n4", .pid = 0, .stats_body = "not json"});
  tree_.process(500, 1, "8:pids:/docker/c1\n");
  tree_.group("pids/docker/c1", "500\n501\n");
  tree_.process(600, 1, "8:pids:/docker/c2\n");
  tree_.group("pids/docker/c2", "600\n");
  tree_.process(700, 1, "8:pids:/docker/c3\n");
  tree_.group("pids/docker/c3", "700\n");
  executor->trackJob("j1", "c1", true, 0, {}, false);
  executor->trackJob("j2", "c2", true, 1, {}, false);
  // Not registered as a GPU job, yet its processes are looked up like the others. Process 700 has
  // no line in the fake answers, so nothing is added for it.
  executor->trackJob("j3", "c3", false, 0, {}, false);
  executor->trackJob("j4", "c4", false, 0, {}, false);

  auto stats = core::runBlocking(executor->tenantStats(ctx()));
  // 3 from the first container and 2 from the second. The two whose statistics fail or do not
  // decode add nothing, and they do not spoil the total for the others.
  EXPECT_EQ(stats.ram_used_mb, 5);
  // Process 9999 uses 30 percent of the second GPU and 700 MiB, but it belongs to none of the
  // tracked containers, so both figures leave it out.
  EXPECT_DOUBLE_EQ(stats.gpu_util_pct, 60);  // 5 + 40 + 15
  EXPECT_EQ(stats.gpu_mem_used_mb, 2560);    // 2048 + 512
  EXPECT_EQ(docker_.count("GET /containers/c3/stats"), 1);
}

TEST_F(ExecutorTest, AContainerWhoseStatisticsNeverComeHoldsTheHeartbeatFiguresOnlyBriefly) {
  // Has to be set before the executor is made, because the client takes the value over when it is
  // created.
  docker_.request_timeout = 120s;
  auto executor = makeExecutor();
  ASSERT_TRUE(executor);
  docker_.add({.id = "c1", .name = "n1", .pid = 500, .stats_hang = true});
  docker_.add({.id = "c2", .name = "n2", .pid = 600, .stats_body = memoryStats(3 << 20)});
  tree_.process(500, 1, "8:pids:/docker/c1\n");
  tree_.group("pids/docker/c1", "500\n");
  tree_.process(600, 1, "8:pids:/docker/c2\n");
  tree_.group("pids/docker/c2", "600\n");
  executor->trackJob("j1", "c1", false, 0, {}, false);
  executor->trackJob("j2", "c2", false, 0, {}, false);

  // The engine client's request time-out is minutes, the call's context here 10 s: only a
  // per-container bound inside it leaves time for the second container's figures.
  auto stats = core::runBlocking(executor->tenantStats(ctx()));
  // The silent container adds nothing, and the 3 MiB of the second still arrive within the same
  // call.
  EXPECT_EQ(stats.ram_used_mb, 3);
  EXPECT_EQ(docker_.count("GET /containers/c2/stats"), 1);
}

TEST_F(ExecutorTest, RemovingByNameChecksTheJobLabel) {
  auto executor = makeExecutor();
  ASSERT_TRUE(executor);
  const auto c = ctx();
  // "a.b" and "a-b" share the container name orvane-job-a-b.
  docker_.add({.id = "c-ab", .name = "orvane-job-a-b", .labels = {{"orvane.job_id", "a-b"}}});
  docker_.add({.id = "c-nolabel", .name = "orvane-job-plain", .labels = {}});

  // Job "a.b" leads to a container name that is already in use, and the label there says "a-b".
  // The name alone does not prove ownership, so the removal is refused before any deletion is
  // sent.
  auto foreign = core::runBlocking(executor->removeJobContainerByName(c, "a.b"));
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().code(), core::Errc::kConflict);
  EXPECT_EQ(foreign.error().message(), "container orvane-job-a-b belongs to another job");
  // A missing label is treated like a foreign one: without proof that the container belongs to the
  // job it is left alone.
  auto unlabelled = core::runBlocking(executor->removeJobContainerByName(c, "plain"));
  ASSERT_FALSE(unlabelled.has_value());
  EXPECT_EQ(unlabelled.error().code(), core::Errc::kConflict);
  EXPECT_EQ(docker_.count("DELETE"), 0);
  EXPECT_TRUE(docker_.exists("c-ab"));

  auto own = core::runBlocking(executor->removeJobContainerByName(c, "a-b"));
  ASSERT_TRUE(own.has_value()) << own.error().message();
  EXPECT_EQ(*own, Executor::RemoveOutcome::kRemoved);
  EXPECT_FALSE(docker_.exists("c-ab"));
  EXPECT_EQ(docker_.count("DELETE /containers/c-ab"), 1);

  // A container that is already gone is a success with its own outcome, so a removal can be
  // repeated without error handling. A blank job ID, on the other hand, is an error.
  auto absent = core::runBlocking(executor->removeJobContainerByName(c, "a-b"));
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(*absent, Executor::RemoveOutcome::kAbsent);
  auto blank = core::runBlocking(executor->removeJobContainerByName(c, "  "));
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().code(), core::Errc::kInvalidArgument);
}

TEST_F(ExecutorTest, GpuAllocationFreesOnlyIndexesOfEndedContainers) {
  auto executor = makeExecutor();
  ASSERT_TRUE(executor);
  docker_.add({.id = "c0", .name = "n0", .pid = 10});
  docker_.add({.id = "c1", .name = "n1", .status = "exited"});
  docker_.add({.id = "c2", .name = "n2", .status = "created"});
  // Paused, but still holding its processes and GPU memory, so index 3 must stay taken.
  docker_.add({.id = "c3", .name = "n3", .paused = true, .pid = 13});
  docker_.add({.id = "c5", .name = "n5", .status = "dead"});
  executor->trackJob("g0", "c0", true, 0, {}, false);
  executor->trackJob("g1", "c1", true, 1, {}, false);
  executor->trackJob("g2", "c2", true, 2, {}, false);
  executor->trackJob("g3", "c3", true, 3, {}, false);
  executor->trackJob("g4", "c-missing", true, 4, {}, false);
  executor->trackJob("g5", "c5", true, 5, {}, false);
  // An empty container ID means that there is nothing to inspect yet. The index stays reserved,
  // otherwise a job that is still being set up could lose its GPU to another.
  executor->trackJob("g6", "", true, 6, {}, false);
  // Its container is missing too, just like that of g4, but it holds no GPU. The clean-up during
  // allocation looks only at GPU jobs, so this record stays.
  executor->trackJob("cpu", "c-missing", false, 0, {}, false);
  const auto c = ctx();

  auto guard = core::runBlocking(executor->lockGpuAllocation(c));
  ASSERT_TRUE(guard.has_value());
  // -1 asks for any index below 7. The containers of g1, g4 and g5 have exited, are missing or are
  // dead, so 1, 4 and 5 become free, and the lowest is returned.
  auto index = core::runBlocking(executor->allocateGpuIndex(c, -1, 7));
  ASSERT_TRUE(index.has_value()) << index.error().message();
  EXPECT_EQ(*index, 1);
  EXPECT_THAT(executor->runningJobIds(), UnorderedElementsAre("g0", "g2", "g3", "g6", "cpu"));

  // Index 2 belongs to a container that has been created but not started. It has not ended, so a
  // request for exactly this index fails and no other index is offered in its place.
  auto taken = core::runBlocking(executor->allocateGpuIndex(c, 2, 7));
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().message(), "requested GPU 2 is already assigned to another tenant");
  auto freed = core::runBlocking(executor->allocateGpuIndex(c, 5, 7));
  ASSERT_TRUE(freed.has_value());
  EXPECT_EQ(*freed, 5);

  // The lock is exclusive: a second taker waits until its own deadline.
  const core::Context short_wait = core::Context().withTimeout(50ms);
  // The first guard is still held, so this attempt can only end through its own 50 ms limit. It
  // fails with a deadline error, and after the unlock the next attempt succeeds at once.
  auto second = core::runBlocking(executor->lockGpuAllocation(short_wait));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().code(), core::Errc::kDeadlineExceeded);
  guard->unlock();
  auto third = core::runBlocking(executor->lockGpuAllocation(c));
  EXPECT_TRUE(third.has_value());
}

TEST_F(ExecutorTest, QueriesReadTheRegistry) {
  auto executor = makeExecutor();
  ASSERT_TRUE(executor);
  executor->trackJob("j1", "c1", false, 0, {}, false);
  executor->trackJob("j2", "c2", false, 0, {}, false);
  EXPECT_TRUE(executor->isRunning("j1"));
  EXPECT_FALSE(executor->isRunning("j3"));
  EXPECT_EQ(executor->runningContainerId("j2").value(), "c2");
  auto missing = executor->runningContainerId("j3");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "job not running: j3");
  EXPECT_THAT(executor->runningJobIds(), UnorderedElementsAre("j1", "j2"));

  executor->registry().setPublishedHostPorts("j1", {18000, 18001});
  executor->registry().setPublishedHostPorts("j2", {18001});
  // Host ports are returned as text, and 18001, published by both jobs, appears once.
  EXPECT_THAT(executor->publishedHostPorts(), UnorderedElementsAre("18000", "18001"));

  executor->registerJobRelayPorts("j1", {18500});
  EXPECT_TRUE(ports_.registry.isAllowed(18500));
  executor->shutdownPreserve();  // closes idle connections only
  // Shutting down in this way leaves both jobs tracked and the relay port allowed, so running
  // containers keep working. The port is given up only when its job is untracked.
  EXPECT_EQ(executor->activeCount(), 2);
  EXPECT_TRUE(ports_.registry.isAllowed(18500));
  executor->untrackJob("j1");
  EXPECT_FALSE(ports_.registry.isAllowed(18500));
}

}  // namespace
}  // namespace agent::docker
