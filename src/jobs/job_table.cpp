/*
 * Records under one mutex which actions are in flight and which lease each job has, and holds the
 * shared governance marks. An action's key is claimed, then released when the action is done;
 * cancelJob() only calls the cancel functions, and waitReleased() can then watch for the keys to
 * disappear. Cancel functions run after the mutex is released, since it is not recursive and they
 * may re-enter the table.
 */
#include "jobs/job_table.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace agent::jobs {

using namespace std::chrono_literals;

// marks_ is not null after this, which marks() and forget() rely on.
JobTable::JobTable(std::shared_ptr<governance::JobMarks> marks)
    : marks_(marks ? std::move(marks) : std::make_shared<governance::JobMarks>()) {}

bool JobTable::tryClaim(const std::string& key, const std::string& job_id,
                        std::function<void()> cancel) {
  std::lock_guard lock(mu_);
  // emplace leaves an existing entry untouched, so a failed claim drops the new cancel function
  // and keeps the holder's.
  return in_flight_.emplace(key, InFlight{job_id, std::move(cancel), 0}).second;
}

void JobTable::release(const std::string& key) {
  std::lock_guard lock(mu_);
  in_flight_.erase(key);
}

std::optional<JobTable::ClaimToken> JobTable::claimSuperseding(const std::string& key,
                                                               const std::string& job_id,
                                                               std::function<void()> cancel) {
  std::function<void()> superseded;
  ClaimToken token = 0;
  {
    std::lock_guard lock(mu_);
    auto it = in_flight_.find(key);
    if (it != in_flight_.end()) {
      if (it->second.job_id == job_id || it->second.token == 0) return std::nullopt;
      superseded = std::move(it->second.cancel);
      in_flight_.erase(it);
    }
    // The counter is raised before use, so tokens start at 1, apart from the 0 that marks a plain
    // claim.
    token = ++last_token_;
    in_flight_.emplace(key, InFlight{job_id, std::move(cancel), token});
  }
  // Outside the lock: the cancel function may come back to the table.
  if (superseded) superseded();
  return token;
}

// If job A holds token 1 and job B takes the key over with token 2, A's late release finds 2 and
// leaves B's claim alone.
void JobTable::release(const std::string& key, ClaimToken token) {
  std::lock_guard lock(mu_);
  auto it = in_flight_.find(key);
  if (it != in_flight_.end() && it->second.token == token) in_flight_.erase(it);
}

bool JobTable::claimed(const std::string& key) const {
  std::lock_guard lock(mu_);
  return in_flight_.contains(key);
}

std::size_t JobTable::claimedCount() const {
  std::lock_guard lock(mu_);
  return in_flight_.size();
}

std::vector<std::string> JobTable::cancelJob(const std::string& job_id) {
  std::vector<std::string> keys;
  std::vector<std::function<void()>> cancels;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, entry] : in_flight_) {
      if (entry.job_id != job_id) continue;
      keys.push_back(key);
      // Copied, not moved, because the entry stays claimed until it is released.
      if (entry.cancel) cancels.push_back(entry.cancel);
    }
  }
  for (const auto& cancel : cancels) cancel();
  return keys;
}

asio::awaitable<bool> JobTable::waitReleased(std::vector<std::string> keys,
                                             std::chrono::nanoseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The keys are checked before the deadline, so a zero timeout still returns true when they are
  // already free; otherwise the table is polled about every 10 ms.
  for (;;) {
    bool any = false;
    {
      std::lock_guard lock(mu_);
      for (const auto& key : keys) any = any || in_flight_.contains(key);
    }
    if (!any) co_return true;
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    timer.expires_after(10ms);
    auto waited = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(waited);
  }
}

void JobTable::setLease(const std::string& job_id, const std::string& lease) {
  // An empty lease does not wipe one already stored.
  if (job_id.empty() || lease.empty()) return;
  std::lock_guard lock(mu_);
  leases_.insert_or_assign(job_id, lease);
}

std::string JobTable::lease(const std::string& job_id) const {
  std::lock_guard lock(mu_);
  auto it = leases_.find(job_id);
  return it == leases_.end() ? std::string() : it->second;
}

std::size_t JobTable::leaseCount() const {
  std::lock_guard lock(mu_);
  return leases_.size();
}

void JobTable::forget(const std::string& job_id) {
  {
    std::lock_guard lock(mu_);
    leases_.erase(job_id);
  }
  marks_->markResumed(job_id);
}

}  // namespace agent::jobs
