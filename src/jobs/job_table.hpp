#pragma once

// The one table of per-job state the agent keeps beside the executor's registry: which
// platform actions are in flight (each under its in-flight key, with the function that
// cancels it), the lease the platform gave each job, and the governance marks (which jobs the
// agent paused for the owner, since when jobs have been draining). Governance decides, the
// table records, the executor acts.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "governance/job_marks.hpp"

namespace agent::jobs {

// Thread-safe; every method may be called from any thread and none waits for I/O.
class JobTable {
 public:
  // `marks` is shared with the governance engine; a private one when null.
  explicit JobTable(std::shared_ptr<governance::JobMarks> marks = nullptr);
  JobTable(const JobTable&) = delete;
  JobTable& operator=(const JobTable&) = delete;

  // --- in-flight actions
  // Claims `key` for an action of `job_id` unless it is claimed already; true when claimed.
  bool tryClaim(const std::string& key, const std::string& job_id,
                std::function<void()> cancel = {});
  // Gives the key back. Harmless for unknown keys.
  void release(const std::string& key);

  // Owner of a superseding claim: it frees the key only while the key is still its own.
  using ClaimToken = std::uint64_t;
  // Claims `key` for an action that a newer job under the same key may take over (a model
  // pull of the same deployment node). When the key is held by another job's superseding
  // claim, that claim is taken over: its cancel function runs (after the lock is released)
  // and its token stops owning the key. nullopt, and nothing changes, when the key is held by
  // the same job (a job listed again is not restarted) or by a plain claim of tryClaim (an
  // action that must not be abandoned halfway).
  [[nodiscard]] std::optional<ClaimToken> claimSuperseding(const std::string& key,
                                                           const std::string& job_id,
                                                           std::function<void()> cancel);
  // Frees `key` only while `token` still owns it; harmless after a takeover.
  void release(const std::string& key, ClaimToken token);
  bool claimed(const std::string& key) const;
  std::size_t claimedCount() const;
  // Cancels every in-flight action of the job (runs their cancel functions after the lock is
  // released) and returns the keys it found.
  std::vector<std::string> cancelJob(const std::string& job_id);
  // Waits until none of `keys` is claimed, at most `timeout`; true when all were released.
  [[nodiscard]] boost::asio::awaitable<bool> waitReleased(std::vector<std::string> keys,
                                                          std::chrono::nanoseconds timeout) const;

  // --- leases: stored only for jobs whose signature passed
  void setLease(const std::string& job_id, const std::string& lease);
  std::string lease(const std::string& job_id) const;
  std::size_t leaseCount() const;

  // --- governance marks
  governance::JobMarks& marks() { return *marks_; }
  const std::shared_ptr<governance::JobMarks>& sharedMarks() const { return marks_; }

  // The job has ended on this host: its lease and marks are forgotten. In-flight keys are
  // left to the actions that hold them.
  void forget(const std::string& job_id);

 private:
  struct InFlight {
    std::string job_id;
    std::function<void()> cancel;
    ClaimToken token = 0;  // 0: a plain claim, never taken over
  };
  mutable std::mutex mu_;
  std::map<std::string, InFlight> in_flight_;
  std::map<std::string, std::string> leases_;
  ClaimToken last_token_ = 0;
  std::shared_ptr<governance::JobMarks> marks_;
};

// Claim of an in-flight key that gives it back when destroyed.
class ClaimGuard {
 public:
  ClaimGuard(JobTable* table, std::string key) : table_(table), key_(std::move(key)) {}
  ClaimGuard(ClaimGuard&& other) noexcept
      : table_(std::exchange(other.table_, nullptr)), key_(std::move(other.key_)) {}
  ClaimGuard(const ClaimGuard&) = delete;
  ClaimGuard& operator=(const ClaimGuard&) = delete;
  ClaimGuard& operator=(ClaimGuard&&) = delete;
  ~ClaimGuard() {
    if (table_) table_->release(key_);
  }

 private:
  JobTable* table_;
  std::string key_;
};

}  // namespace agent::jobs
