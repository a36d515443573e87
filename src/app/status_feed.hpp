#pragma once

// Fills the owner's status board: every 5 s the feed takes the governance decision, the
// owner's limits and the registered jobs (cheap: copies of in-memory tables); only while the
// page, its JSON or the metrics were read in the last two minutes does it also gather the
// costly figures (per-job container statistics, GPU memory of the jobs' processes, the host's
// GPUs through nvidia-smi), so an agent nobody watches stays idle.
//
// The event recorder sits in front of the platform status sink and turns the job reports
// that pass through it into the board's events (started, paused, resumed, finished, failed).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "client/records.hpp"
#include "config/config.hpp"
#include "core/context.hpp"
#include "governance/engine.hpp"
#include "governance/job_marks.hpp"
#include "health/status_board.hpp"
#include "jobs/job_reporter.hpp"
#include "telemetry/gpu_info.hpp"

namespace agent::docker {
class Executor;
}

namespace agent::app {

// A registered job as the feed needs it.
struct FeedJob {
  std::string job_id;
  std::string container_id;
  bool use_gpu = false;
  std::chrono::steady_clock::time_point started_at;
};

// Cumulative CPU counters and memory of a container, from one engine statistics answer.
struct ContainerUsage {
  std::optional<std::uint64_t> cpu_total_ns;
  std::optional<std::uint64_t> system_ns;
  int online_cpus = 0;
  std::optional<std::int64_t> memory_bytes;  // usage less the inactive file cache
};

// Parses the engine's GET /containers/{id}/stats answer; absent figures stay empty.
ContainerUsage parseContainerStats(std::string_view body);

// CPU use between two samples in percent of one core; nullopt without two comparable samples.
std::optional<double> cpuPercent(const ContainerUsage& before, const ContainerUsage& after);

// One costly sample of a job: its container's statistics and its processes' GPU memory.
struct JobSample {
  ContainerUsage usage;
  std::optional<std::int64_t> gpu_memory_mb;
};

struct StatusFeedDeps {
  health::StatusBoard* board = nullptr;
  // The owner's settings (see ownerLimits); the policy reserves are filled per cycle.
  health::OwnerLimits limits;
  std::int64_t heartbeat_interval_sec = 30;
  std::function<std::optional<governance::DecisionRecord>()> last_decision;
  std::function<std::vector<FeedJob>()> jobs;
  std::shared_ptr<governance::JobMarks> marks;
  // Costly. A coroutine on the caller's executor.
  std::function<boost::asio::awaitable<JobSample>(core::Context, FeedJob)> sample_job;
  // Costly and blocking (nvidia-smi): run on `blocking`.
  std::function<telemetry::GPUInfo(const core::Context&)> detect_gpus;
  boost::asio::thread_pool* blocking = nullptr;
  std::function<std::chrono::steady_clock::time_point()> steady_now;  // default steady_clock
  std::function<std::int64_t()> unix_now;                             // default system_clock
};

// The owner's limits from the configuration and the engine's settings.
health::OwnerLimits ownerLimits(const config::Config& cfg,
                                const governance::GovernanceSettings& settings);

// The real job sampler over the executor (which must outlive it).
std::function<boost::asio::awaitable<JobSample>(core::Context, FeedJob)> executorJobSampler(
    docker::Executor* executor);
// The registered jobs of the executor.
std::function<std::vector<FeedJob>()> executorJobs(docker::Executor* executor);

class StatusFeed {
 public:
  static constexpr std::chrono::seconds kInterval{5};

  explicit StatusFeed(StatusFeedDeps deps);

  // One refresh of the board. Must run on one strand at a time (it keeps the previous CPU
  // samples); returns early, publishing nothing, when ctx ends meanwhile.
  boost::asio::awaitable<void> cycle(core::Context ctx);
  // cycle() every kInterval until ctx ends.
  boost::asio::awaitable<void> run(core::Context ctx);

 private:
  StatusFeedDeps deps_;
  std::map<std::string, ContainerUsage> previous_;  // by job ID, while watched
};

// A status sink that records the board's events and passes every report on unchanged.
// Repeated reports (a pause reported on every heartbeat, a final status sent again) make one
// event. Thread-safe.
class EventRecordingSink final : public jobs::StatusSink {
 public:
  // Both must outlive the sink.
  EventRecordingSink(jobs::StatusSink* inner, health::StatusBoard* board,
                     std::function<std::int64_t()> unix_now = {});

  boost::asio::awaitable<core::Result<void>> send(core::Context ctx,
                                                  client::JobStatusUpdate update) override;

  // Records the event this report makes, if any; returns it.
  std::optional<health::StatusEvent> record(const client::JobStatusUpdate& update);

 private:
  jobs::StatusSink* inner_;
  health::StatusBoard* board_;
  std::function<std::int64_t()> unix_now_;
  std::mutex mu_;
  std::map<std::string, health::EventKind> last_;  // by job ID
};

}  // namespace agent::app
