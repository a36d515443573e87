#pragma once

// What the owner's status page, its JSON route and the extended metrics show: one snapshot of
// the agent's state, replaced as a whole by the status feed, and a small ring of recent job
// events. No tenant data lives here: job IDs, states and resource figures only (no commands,
// environment, images, tokens or error texts).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace agent::health {

// The owner's limits in force: the agent's own settings and the reserves of the sharing
// policy the last decision used.
struct OwnerLimits {
  std::vector<std::string> available_hours;  // "HH:MM-HH:MM" each; empty means always
  bool idle_auto_pause = true;
  std::int64_t idle_threshold_sec = 0;
  std::int64_t idle_resume_after_sec = 0;
  std::int64_t max_concurrent_jobs = 0;
  double pause_when_gpu_usage_above_pct = 0;  // 0: not set
  bool policy_known = false;                  // false before the first decision
  std::int64_t reserved_gpu_util_pct = 0;
  std::int64_t reserved_vram_mb = 0;
  double reserved_cpu_cores = 0;
  std::int64_t reserved_ram_mb = 0;
};

// One registered job. The usage figures are present only when they were measured (they are
// gathered while someone looks, see StatusBoard::markViewed).
struct JobRow {
  std::string job_id;
  std::string state;   // "running", "paused" or "draining"
  std::string reason;  // the governance reason of a pause or drain, owner-facing
  std::int64_t uptime_sec = 0;
  std::optional<double> cpu_pct;  // of one core
  std::optional<std::int64_t> memory_mb;
  std::optional<std::int64_t> gpu_memory_mb;
};

// The host's GPUs as nvidia-smi summarises them (means over GPUs for utilisation and
// temperature, sums for memory).
struct GpuFacts {
  bool measured = false;  // false until measured while someone looked
  std::int64_t measured_unix = 0;
  bool available = false;
  std::vector<std::string> names;
  double utilization_pct = 0;
  double temperature_c = 0;
  std::int64_t memory_used_mb = 0;
  std::int64_t memory_total_mb = 0;
};

struct StatusSnapshot {
  bool decided = false;  // false until governance decided once
  bool accepting_jobs = false;
  std::string action;  // governance action name ("accept", "pause", ...; "" for none)
  std::string reason;  // owner-facing governance reason ("" for accept and resume)
  std::int64_t decided_unix = 0;
  OwnerLimits limits;
  std::vector<JobRow> jobs;
  GpuFacts gpus;
  std::int64_t heartbeat_interval_sec = 30;
  std::int64_t updated_unix = 0;
};

// Lending (tenants may work) for accept, reject (full) and resume; paused otherwise.
bool isLending(const StatusSnapshot& s);

enum class EventKind { kStarted, kPaused, kResumed, kFinished, kFailed };
std::string_view eventKindName(EventKind kind);

struct StatusEvent {
  std::int64_t unix = 0;
  EventKind kind = EventKind::kStarted;
  std::string job_id;
  std::string reason;  // for pauses: the owner-facing reason
};

// Relay figures read when the page or the metrics are rendered (cheap atomics).
struct RelayCounters {
  std::function<std::int64_t()> dialer_streams;
  std::function<std::int64_t()> long_poll_requests;
};

// The state behind the page. Thread-safe: the snapshot is replaced atomically as a whole, the
// event ring has its own lock, counters are atomics. Readers never wait for the feed.
class StatusBoard {
 public:
  static constexpr std::size_t kDefaultEventCapacity = 50;
  // How long a read of the page, the JSON or the metrics keeps the costly figures coming.
  static constexpr std::chrono::seconds kViewWindow{120};

  using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

  explicit StatusBoard(std::size_t event_capacity = kDefaultEventCapacity, SteadyClock clock = {});

  void publish(StatusSnapshot snapshot);
  // The latest snapshot (a default one before the first publish).
  std::shared_ptr<const StatusSnapshot> snapshot() const;

  // Adds an event; the oldest is dropped past the capacity. Started and failed events also
  // count in jobStarts() / jobFailures().
  void addEvent(StatusEvent event);
  // Newest first.
  std::vector<StatusEvent> events() const;
  std::uint64_t jobStarts() const { return job_starts_.load(); }
  std::uint64_t jobFailures() const { return job_failures_.load(); }

  // Called on every read of the page, the JSON or the metrics.
  void markViewed();
  // True when read within kViewWindow: only then are costly figures gathered.
  bool viewedRecently() const;

  // May be set at any time (the relay starts after the endpoint); absent functions read as 0.
  void setRelayCounters(RelayCounters counters);
  std::int64_t relayDialerStreams() const;
  std::int64_t relayLongPollRequests() const;

 private:
  std::size_t capacity_;
  SteadyClock clock_;
  std::atomic<std::shared_ptr<const StatusSnapshot>> snapshot_;
  mutable std::mutex events_mu_;
  std::deque<StatusEvent> events_;  // oldest first
  std::atomic<std::uint64_t> job_starts_{0};
  std::atomic<std::uint64_t> job_failures_{0};
  // steady_clock ticks of the last view; min() when never viewed.
  std::atomic<std::int64_t> last_view_ticks_;
  std::atomic<std::shared_ptr<const RelayCounters>> relay_;
};

}  // namespace agent::health
