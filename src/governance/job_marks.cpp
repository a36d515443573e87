/*
 * Keeps two maps under one mutex: the latest pause time and the first draining time of each job.
 * Queries return copies made under the lock, so no caller holds a reference into a map. Pausing
 * and pruning touch only the pause map, while resuming clears the job from both.
 */
#include "governance/job_marks.hpp"

#include <algorithm>

namespace agent::governance {

void JobMarks::markPaused(const std::string& job_id, TimePoint now) {
  std::lock_guard lock(mu_);
  paused_.insert_or_assign(job_id, now);
}

void JobMarks::markResumed(const std::string& job_id) {
  std::lock_guard lock(mu_);
  paused_.erase(job_id);
  draining_since_.erase(job_id);
}

bool JobMarks::isPaused(const std::string& job_id) const {
  std::lock_guard lock(mu_);
  return paused_.contains(job_id);
}

bool JobMarks::anyPaused() const {
  std::lock_guard lock(mu_);
  return !paused_.empty();
}

std::vector<std::string> JobMarks::pausedJobIds() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> ids;
  ids.reserve(paused_.size());
  for (const auto& entry : paused_) ids.push_back(entry.first);
  return ids;
}

std::vector<std::pair<std::string, JobMarks::TimePoint>> JobMarks::drainingSince() const {
  std::lock_guard lock(mu_);
  return {draining_since_.begin(), draining_since_.end()};
}

JobMarks::TimePoint JobMarks::drainingSinceOrNow(const std::string& job_id, TimePoint now) {
  std::lock_guard lock(mu_);
  // try_emplace leaves an existing stamp alone: calls at 100 s and 130 s both return 100 s, until
  // markResumed erases the entry.
  return draining_since_.try_emplace(job_id, now).first->second;
}

void JobMarks::prunePaused(const std::vector<std::string>& running, TimePoint now,
                           std::chrono::steady_clock::duration keep) {
  std::lock_guard lock(mu_);
  std::erase_if(paused_, [&](const auto& entry) {
    // Both tests must hold: with keep at 60 s, a mark set at 40 s is old enough at exactly 100 s,
    // but stays while its job is running.
    return now - entry.second >= keep &&
           std::find(running.begin(), running.end(), entry.first) == running.end();
  });
}

}  // namespace agent::governance
