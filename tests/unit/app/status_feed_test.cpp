// The status feed and the event recorder: what reaches the owner's status board for a host
// with two jobs (one paused for the owner's activity), that costly figures are gathered only
// while someone looks, the engine statistics arithmetic, and the events made from job reports.

#include "app/status_feed.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>

#include "core/async.hpp"
#include "governance/reasons.hpp"
#include "health/status_render.hpp"

namespace agent::app {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// The doubled braces are fmt's escapes for single ones in the JSON. precpu_stats stays empty, so a
// CPU share can come only from comparing two samples and not from one reply.
std::string statsBody(std::uint64_t cpu_total, std::uint64_t system, int cpus, std::uint64_t usage,
                      std::uint64_t inactive) {
  return fmt::format(
      R"({{"cpu_stats":{{"cpu_usage":{{"total_usage":{}}},"system_cpu_usage":{},"online_cpus":{}}},)"
      R"("precpu_stats":{{}},"memory_stats":{{"usage":{},"stats":{{"total_inactive_file":{}}}}}}})",
      cpu_total, system, cpus, usage, inactive);
}

// A fake host: two registered jobs, the engine paused one of them for the owner's activity,
// a fixed clock the test moves, and samplers that count their calls.
struct FakeHost {
  // The start lies far from the clock's zero, so job start times before t0 remain positive.
  std::chrono::steady_clock::time_point steady = std::chrono::steady_clock::time_point(1000h);
  // Members are initialised in the order of declaration, so t0 must stay below steady. It keeps
  // the original time while steady moves on.
  const std::chrono::steady_clock::time_point t0 = steady;
  std::int64_t unix = 1704164650;
  // The board reads the same movable clock as the feed, so advancing the host also ages the last
  // view.
  health::StatusBoard board{health::StatusBoard::kDefaultEventCapacity, [this] { return steady; }};
  std::shared_ptr<governance::JobMarks> marks = std::make_shared<governance::JobMarks>();
  std::atomic<int> job_samples{0};
  std::atomic<int> gpu_probes{0};
  std::uint64_t cpu_ns = 1'000'000'000;
  std::uint64_t system_ns = 100'000'000'000;
  boost::asio::thread_pool pool{1};

  // The functions and pointers in the result refer to this host, so each test declares the host
  // before the feed and destroys it after.
  StatusFeedDeps deps() {
    StatusFeedDeps d;
    d.board = &board;
    d.limits.max_concurrent_jobs = 2;
    d.limits.idle_threshold_sec = 180;
    d.heartbeat_interval_sec = 30;
    d.last_decision = [] {
      governance::DecisionRecord r;
      r.action = governance::Action::kPause;
      r.reason = governance::reason::kUserActive;
      r.policy.reserved_ram_mb = 8192;
      r.at = std::chrono::system_clock::time_point(std::chrono::seconds(1704164640));
      return std::optional<governance::DecisionRecord>(r);
    };
    // Listed in reverse order so that the sorting by job ID shows. Start times hang on the fixed
    // t0, not on the moving clock, so uptimes grow with each advance.
    d.jobs = [this] {
      return std::vector<FeedJob>{{"job-b", "c2", true, t0 - 42s},
                                  {"job-a", "c1", false, t0 - 3725s}};
    };
    d.marks = marks;
    d.sample_job = [this](core::Context, FeedJob job) { return sample(std::move(job)); };
    d.detect_gpus = [this](const core::Context&) {
      ++gpu_probes;
      telemetry::GPUInfo g;
      g.available = true;
      g.count = 1;
      g.names = {"Card X"};
      g.utilization = 40;
      g.temperature_c = 65;
      return g;
    };
    d.blocking = &pool;
    d.steady_now = [this] { return steady; };
    d.unix_now = [this] { return unix; };
    return d;
  }

  // The job is taken by value because a coroutine may outlive the expression that started it, and
  // a reference could then dangle.
  boost::asio::awaitable<JobSample> sample(FeedJob job) {
    ++job_samples;
    JobSample s;
    // job-a uses half a core of a 4-CPU host between samples: 0.5 s of 4 × 5 s.
    const std::uint64_t cpu = job.job_id == "job-a" ? cpu_ns : 0;
    // Both jobs report 80 MiB in use with 16 MiB of inactive file cache, which leaves the 64 MiB
    // the test expects.
    s.usage = parseContainerStats(statsBody(cpu, system_ns, 4, 80ull << 20, 16ull << 20));
    s.gpu_memory_mb = job.use_gpu ? 512 : 0;
    co_return s;
  }

  // The clocks move by the given time, but the CPU counters always by the amounts for a 5 s step:
  // 0.5 s for the job and 20 s for four CPUs. A CPU share is therefore only meaningful after a 5 s
  // advance.
  void advance(std::chrono::seconds d) {
    steady += d;
    unix += d.count();
    cpu_ns += 500'000'000;
    system_ns += 4 * 5'000'000'000ull;
  }
};

json::object render(const health::StatusBoard& board) {
  // The view holds only a raw pointer, so this variable must keep the snapshot alive until the
  // JSON is written.
  auto snap = board.snapshot();
  health::StatusView v;
  v.snapshot = snap.get();
  v.events = board.events();
  v.now_unix = snap->updated_unix;
  v.version = "t";
  return json::parse(health::statusJson(v)).as_object();
}

TEST(StatusFeed, TwoJobsOnePausedForTheOwner) {
  FakeHost host;
  host.marks->markPaused("job-b", host.steady);
  // Two viewed cycles are needed. The first only gives a base for the CPU counters, the second
  // yields a share from the difference.
  host.board.markViewed();
  StatusFeed feed(host.deps());
  core::runBlocking(feed.cycle(core::Context()));
  host.advance(5s);
  host.board.markViewed();
  core::runBlocking(feed.cycle(core::Context()));

  const json::object o = render(host.board);
  EXPECT_EQ(o.at("governance").at("lending"), false);
  EXPECT_EQ(o.at("governance").at("action"), "pause");
  EXPECT_EQ(o.at("governance").at("reason"), governance::reason::kUserActive);
  EXPECT_EQ(o.at("limits").at("reserved_ram_mb"), 8192);
  EXPECT_EQ(o.at("limits").at("policy_known"), true);

  const auto& jobs = o.at("jobs").as_array();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].at("job_id"), "job-a");  // sorted by job ID
  EXPECT_EQ(jobs[0].at("state"), "running");
  EXPECT_EQ(jobs[0].at("reason"), "");
  // Started 3725 s before t0 and seen 5 s after it: 3730.
  EXPECT_EQ(jobs[0].at("uptime_sec"), 3730);
  // The counters moved by 0.5 s of 20 s on four CPUs: 0.5 / 20 × 4 × 100 = 10, where 100 means one
  // full core.
  EXPECT_NEAR(jobs[0].at("cpu_pct").to_number<double>(), 10.0, 1e-9);
  EXPECT_EQ(jobs[0].at("memory_mb"), 64);  // usage less the inactive file cache
  EXPECT_EQ(jobs[0].at("gpu_memory_mb"), 0);
  EXPECT_EQ(jobs[1].at("job_id"), "job-b");
  EXPECT_EQ(jobs[1].at("state"), "paused");
  EXPECT_EQ(jobs[1].at("reason"), governance::reason::kUserActive);
  // job-b's counter stands still at zero between the samples, so its share is a measured 0 rather
  // than null.
  EXPECT_EQ(jobs[1].at("cpu_pct").to_number<double>(), 0.0);
  EXPECT_EQ(jobs[1].at("gpu_memory_mb"), 512);

  EXPECT_EQ(o.at("gpus").at("measured"), true);
  EXPECT_EQ(o.at("gpus").at("temperature_c").to_number<double>(), 65.0);
  EXPECT_EQ(o.at("gpus").at("names").as_array()[0], "Card X");
}

TEST(StatusFeed, CostlyFiguresOnlyWhileSomeoneLooks) {
  FakeHost host;
  StatusFeed feed(host.deps());

  // Never looked at: the cheap part is published, nothing costly runs.
  for (int i = 0; i < 3; ++i) {
    // Without markViewed the jobs are still listed, but neither sampler is called however many
    // cycles run.
    core::runBlocking(feed.cycle(core::Context()));
    host.advance(5s);
  }
  EXPECT_EQ(host.job_samples.load(), 0);
  EXPECT_EQ(host.gpu_probes.load(), 0);
  json::object o = render(host.board);
  EXPECT_EQ(o.at("jobs").as_array().size(), 2u);
  // Null marks a figure that was not measured, which a reader can tell from a real zero.
  EXPECT_TRUE(o.at("jobs").at(0).at("memory_mb").is_null());
  EXPECT_EQ(o.at("gpus").at("measured"), false);

  // A read: every cycle within the window measures each job and the GPUs once.
  host.board.markViewed();
  core::runBlocking(feed.cycle(core::Context()));
  EXPECT_EQ(host.job_samples.load(), 2);
  EXPECT_EQ(host.gpu_probes.load(), 1);
  // Exactly the length of the window after the view still counts as being looked at, so this cycle
  // samples again: two more jobs and one more GPU probe.
  host.advance(health::StatusBoard::kViewWindow);
  core::runBlocking(feed.cycle(core::Context()));
  EXPECT_EQ(host.job_samples.load(), 4);
  EXPECT_EQ(host.gpu_probes.load(), 2);

  // Past the window: back to idle, and the figures are dropped rather than left stale.
  host.advance(5s);
  core::runBlocking(feed.cycle(core::Context()));
  // The counts stay at 4 and 2, so the cycle past the window measured nothing.
  EXPECT_EQ(host.job_samples.load(), 4);
  EXPECT_EQ(host.gpu_probes.load(), 2);
  o = render(host.board);
  EXPECT_TRUE(o.at("jobs").at(0).at("cpu_pct").is_null());
  EXPECT_EQ(o.at("gpus").at("measured"), false);
}

TEST(StatusFeed, ContainerStatisticsArithmetic) {
  // The base for all cases below: 1,000 ns of container time at 10,000 ns of system time on two
  // CPUs.
  const ContainerUsage a = parseContainerStats(statsBody(1'000, 10'000, 2, 100 << 20, 0));
  // The three optional figures must be present before one of them is dereferenced below.
  ASSERT_TRUE(a.cpu_total_ns && a.system_ns && a.memory_bytes);
  EXPECT_EQ(a.online_cpus, 2);
  EXPECT_EQ(*a.memory_bytes, 100 << 20);

  struct Case {
    const char* what;
    ContainerUsage after;
    std::optional<double> pct;
  };
  // For the full core, 10,000 of 20,000 ns on two CPUs is 0.5 × 2 × 100 = 100. Equal system times
  // would divide by zero, and a counter that fell from 1,000 to 500 would wrap in unsigned
  // arithmetic, so both give no value, as do missing or unreadable figures.
  const std::vector<Case> cases = {
      {"one full core of two", parseContainerStats(statsBody(11'000, 30'000, 2, 0, 0)), 100.0},
      {"idle", parseContainerStats(statsBody(1'000, 30'000, 2, 0, 0)), 0.0},
      {"no time passed", parseContainerStats(statsBody(2'000, 10'000, 2, 0, 0)), std::nullopt},
      {"restarted container", parseContainerStats(statsBody(500, 30'000, 2, 0, 0)), std::nullopt},
      {"no figures", parseContainerStats("{}"), std::nullopt},
      {"not JSON", parseContainerStats("<html>"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(cpuPercent(a, c.after), c.pct);
  }
  // An inactive cache larger than the usage is ignored instead of wrapping around.
  EXPECT_EQ(parseContainerStats(statsBody(0, 0, 1, 10, 20)).memory_bytes, 10);
  // cgroup v2 names the cache inactive_file.
  EXPECT_EQ(parseContainerStats(R"({"memory_stats":{"usage":100,"stats":{"inactive_file":40}}})")
                .memory_bytes,
            60);
}

// Records what reaches the platform.
class RecordingSink final : public jobs::StatusSink {
 public:
  boost::asio::awaitable<core::Result<void>> send(core::Context,
                                                  client::JobStatusUpdate update) override {
    // Only the status is kept; the tests need the number of reports that came through, including
    // those that make no event.
    sent.push_back(update.status);
    co_return core::ok();
  }
  std::vector<std::string> sent;
};

TEST(EventRecordingSink, OneEventPerChangeAndEveryReportPassesOn) {
  RecordingSink inner;
  health::StatusBoard board;
  // The sink holds plain pointers to the inner sink and the board, so both are declared before it
  // and outlive it. The fixed clock makes the time of each event predictable.
  EventRecordingSink sink(&inner, &board, [] { return std::int64_t{1704164650}; });
  const auto report = [&](std::string job, std::string status, std::string reason = "") {
    client::JobStatusUpdate u;
    u.job_id = std::move(job);
    u.status = std::move(status);
    u.error_message = "pull image secret.example/app:tag: denied";  // never shown
    // The key is added only when there is a reason, so other reports carry none instead of an
    // empty one.
    if (!reason.empty()) u.connection_info["reason"] = reason;
    auto r = core::runBlocking(sink.send(core::Context(), std::move(u)));
    EXPECT_TRUE(r.has_value());
  };
  // Pulling and warming make no event: a job counts as started only once it is reported running.
  report("j1", "pulling");
  report("j1", "warming");
  report("j1", "running");
  report("j1", "running");  // repeated
  report("j1", "paused", governance::reason::kUserActive);
  report("j1", "paused", governance::reason::kUserActive);  // every heartbeat while paused
  report("j1", "draining");
  report("j1", "resumed");
  report("j1", "running");  // not a second start
  report("j1", "completed");
  report("j1", "completed");  // a resend of the last word
  report("j2", "resumed");    // nothing was paused
  report("j2", "running");
  report("j2", "failed");
  report("j3", "running");
  report("j3", "stopped");

  // All 16 reports are passed on, though only eight of them become events.
  EXPECT_EQ(inner.sent.size(), 16u);
  const auto events = board.events();
  std::vector<std::string> seen;
  // The board lists the newest event first, so walking backwards gives the order in which the
  // reports were made.
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    seen.push_back(it->job_id + ":" + std::string(health::eventKindName(it->kind)) +
                   (it->reason.empty() ? "" : ":" + it->reason));
    EXPECT_EQ(it->unix, 1704164650);
  }
  // Completed and stopped both end as "finished", and only failed has its own kind. The resume of
  // j2 is missing because no pause came before it.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "j1:started", std::string("j1:paused:") + governance::reason::kUserActive,
                      "j1:resumed", "j1:finished", "j2:started", "j2:failed", "j3:started",
                      "j3:finished"}));
  // Running was reported five times, three of them for j1, but each job starts only once.
  EXPECT_EQ(board.jobStarts(), 3u);
  EXPECT_EQ(board.jobFailures(), 1u);
}

}  // namespace
}  // namespace agent::app
