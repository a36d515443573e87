#pragma once

// What governance remembers per job: which jobs the agent paused for the owner (and when),
// and since when jobs have been draining. The engine reads and prunes these marks while it
// decides; the job table shares the same object and records the outcome of each action.

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace agent::governance {

// Thread-safe; never waits for I/O.
class JobMarks {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Records a job as paused at `now`.
  void markPaused(const std::string& job_id, TimePoint now);
  // Forgets a job in both tables (resumed, stopped or ended).
  void markResumed(const std::string& job_id);
  [[nodiscard]] bool isPaused(const std::string& job_id) const;
  [[nodiscard]] bool anyPaused() const;
  // Sorted.
  [[nodiscard]] std::vector<std::string> pausedJobIds() const;
  // Sorted by job ID.
  [[nodiscard]] std::vector<std::pair<std::string, TimePoint>> drainingSince() const;
  // The first time the job was seen draining, stamped `now` on the first call.
  TimePoint drainingSinceOrNow(const std::string& job_id, TimePoint now);
  // Drops paused marks older than `keep` of jobs that are not in `running`.
  void prunePaused(const std::vector<std::string>& running, TimePoint now,
                   std::chrono::steady_clock::duration keep);

 private:
  mutable std::mutex mu_;
  std::map<std::string, TimePoint> paused_;
  std::map<std::string, TimePoint> draining_since_;
};

}  // namespace agent::governance
