/*
 * Sends job status reports through a sink and keeps final ones that failed for another try.
 * report() prepares the update, drops what was kept for that job, sends, and on a failure worth
 * repeating hands a copy to keep(). resendLoop() calls resendKept() on each tick, which copies the
 * due entries, sends them one after another and then updates or erases each entry. These paths
 * share kept_ and next_generation_ under mu_, which is released before each send.
 */
#include "jobs/job_reporter.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "client/client.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "jobs/job_table.hpp"

namespace asio = boost::asio;

namespace agent::jobs {

namespace log = core::log;

namespace {

bool isFinal(std::string_view status) {
  return status == client::status::kCompleted || status == client::status::kFailed ||
         status == client::status::kStopped;
}

// A refusal the same report can never overcome; anything else may go through later.
bool worthResending(const core::Error& error) {
  switch (error.code()) {
    case core::Errc::kNotFound:
    case core::Errc::kConflict:
    case core::Errc::kInvalidArgument:
      return false;
    default:
      return true;
  }
}

}  // namespace

asio::awaitable<core::Result<void>> ClientStatusSink::send(core::Context ctx,
                                                           client::JobStatusUpdate update) {
  co_return co_await client_->reportJobStatus(std::move(ctx), std::move(update));
}

// A lease set by the caller wins; otherwise the table's current one is used, which is an empty
// string for a job without a lease.
client::JobStatusUpdate JobReporter::prepare(client::JobStatusUpdate update) const {
  if (update.lease.empty()) update.lease = table_->lease(update.job_id);
  update.error_message = core::truncateUtf8(update.error_message, kMaxErrorMessage);
  update.phase_detail = core::truncateUtf8(update.phase_detail, kMaxPhaseDetail);
  return update;
}

asio::awaitable<bool> JobReporter::report(core::Context ctx, client::JobStatusUpdate update,
                                          std::string_view failure_log) const {
  client::JobStatusUpdate prepared = prepare(std::move(update));
  const std::string job_id = prepared.job_id;
  const std::string status = prepared.status;
  // Dropping the old entry before the send matters: a resend of it still in progress then finds no
  // entry and leaves the map alone, and any newer status, final or not, ends the old report's
  // retries.
  forgetKept(job_id);
  const bool final_word = isFinal(status);
  std::optional<client::JobStatusUpdate> copy;
  // The send below consumes prepared, so a final report has to be copied first for keep().
  if (final_word) copy = prepared;
  auto sent = co_await sink_->send(std::move(ctx), std::move(prepared));
  if (!sent) {
    log::warn(failure_log, {{log::keys::kJobId, job_id},
                            {log::keys::kStatus, status},
                            {log::keys::kError, sent.error()}});
    // A non-final report is never kept; its failure is only logged and returned as false.
    if (final_word && worthResending(sent.error())) keep(std::move(*copy));
    co_return false;
  }
  co_return true;
}

void JobReporter::forgetKept(const std::string& job_id) const {
  std::lock_guard lock(mu_);
  kept_.erase(job_id);
}

void JobReporter::keep(client::JobStatusUpdate prepared) const {
  if (policy_.max_kept == 0) return;
  std::optional<std::pair<std::string, std::string>> dropped;
  {
    std::lock_guard lock(mu_);
    // Replacing the job's own entry does not grow the map, so eviction is needed just for a new
    // job id.
    if (kept_.size() >= policy_.max_kept && !kept_.contains(prepared.job_id)) {
      auto oldest = std::min_element(kept_.begin(), kept_.end(), [](const auto& a, const auto& b) {
        return a.second.generation < b.second.generation;
      });
      if (oldest != kept_.end()) {
        dropped.emplace(oldest->first, oldest->second.update.status);
        kept_.erase(oldest);
      }
    }
    Kept& k = kept_[prepared.job_id];
    k.generation = next_generation_++;
    k.attempts = 0;
    k.due = Clock::now() + policy_.first_delay;
    k.update = std::move(prepared);
  }
  if (dropped) {
    log::warn("job status dropped: too many reports waiting to be sent again",
              {{log::keys::kJobId, dropped->first}, {log::keys::kStatus, dropped->second}});
  }
}

std::size_t JobReporter::keptCount() const {
  std::lock_guard lock(mu_);
  return kept_.size();
}

// Copies the due entries under the lock and sends from the copy, because the mutex must not be
// held across co_await and report() may change the map meanwhile. The kept original stays in place
// until the outcome of its send is known.
asio::awaitable<std::size_t> JobReporter::resendKept(core::Context ctx, bool all) const {
  struct Due {
    client::JobStatusUpdate update;
    std::uint64_t generation;
  };
  std::vector<Due> due;
  {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    for (const auto& [job_id, k] : kept_) {
      if (all || k.due <= now) due.push_back({k.update, k.generation});
    }
  }
  for (Due& d : due) {
    // Entries not reached stay kept with their attempts and due time unchanged.
    if (ctx.done()) break;
    const std::string job_id = d.update.job_id;
    const std::string status = d.update.status;
    auto sent = co_await sink_->send(ctx, std::move(d.update));
    enum class Outcome { kKept, kDelivered, kGivenUp } outcome = Outcome::kKept;
    int attempts = 0;
    {
      std::lock_guard lock(mu_);
      auto it = kept_.find(job_id);
      // Superseded by a newer report while this one was on its way: leave the newer alone.
      if (it == kept_.end() || it->second.generation != d.generation) continue;
      Kept& k = it->second;
      attempts = ++k.attempts;
      if (sent) {
        outcome = Outcome::kDelivered;
        kept_.erase(it);
      } else if (!worthResending(sent.error()) || k.attempts >= policy_.max_attempts) {
        // With the default max_attempts of 16, the sixteenth failed resend ends here.
        outcome = Outcome::kGivenUp;
        kept_.erase(it);
      } else {
        auto delay = policy_.first_delay;
        // attempts already counts this failure, so with the default 2 s the first failed resend
        // waits 4 s and the seventh 256 s; the eighth reaches 512 s, which the min below cuts to
        // 300 s.
        for (int i = 0; i < k.attempts && delay < policy_.max_delay; ++i) delay *= 2;
        k.due = Clock::now() + std::min(delay, policy_.max_delay);
      }
    }
    if (outcome == Outcome::kDelivered) {
      log::info("job status delivered after retry", {{log::keys::kJobId, job_id},
                                                     {log::keys::kStatus, status},
                                                     {log::keys::kAttempt, attempts}});
    } else if (outcome == Outcome::kGivenUp) {
      log::warn("job status given up", {{log::keys::kJobId, job_id},
                                        {log::keys::kStatus, status},
                                        {log::keys::kAttempt, attempts},
                                        {log::keys::kError, sent.error()}});
    }
  }
  co_return keptCount();
}

asio::awaitable<void> JobReporter::resendLoop(core::Context ctx) const {
  // co_await stays out of loop conditions: g++ 12 miscompiles it there.
  for (;;) {
    const bool slept = co_await ctx.sleep(policy_.tick);
    if (!slept) break;
    const std::size_t left = co_await resendKept(ctx);
    (void)left;
  }
}

asio::awaitable<bool> JobReporter::report(core::Context ctx, std::string job_id, std::string status,
                                          std::string error_message,
                                          boost::json::object connection_info,
                                          std::string_view failure_log) const {
  client::JobStatusUpdate u;
  u.job_id = std::move(job_id);
  u.status = std::move(status);
  u.error_message = std::move(error_message);
  u.connection_info = std::move(connection_info);
  co_return co_await report(std::move(ctx), std::move(u), failure_log);
}

}  // namespace agent::jobs
