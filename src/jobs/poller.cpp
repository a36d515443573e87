/*
 * Polls the platform for jobs at intervals and starts the registered action for each acceptable
 * one. jobPollerLoop() runs one pollCycle() after another; a cycle gathers facts, waits out any
 * back-off, fetches the list, then checks each job, stores its lease and dispatches it. Inline
 * actions are awaited within the cycle, while others are spawned as tasks that hold a claim on
 * their key if they have one. PollerState carries the back-off and the log memory from one cycle
 * to the next.
 */
#include "jobs/poller.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "client/client.hpp"
#include "client/ids.hpp"
#include "core/log.hpp"
#include "core/ticker.hpp"
#include "jobs/signature.hpp"

namespace asio = boost::asio;

namespace agent::jobs {

namespace log = core::log;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::nanoseconds kMaxPollBackoff = 300s;
constexpr std::size_t kUnsupportedLogMemory = 4096;

// One task action from start to end; the claim of its key goes when it ends, however it ends.
asio::awaitable<void> runClaimed(JobAction* action, core::Context job_ctx, client::Job job,
                                 CycleFacts facts, const JobReporter* reporter,
                                 std::optional<ClaimGuard> claim) {
  co_await action->run(job_ctx, std::move(job), std::move(facts), *reporter);
  // Gives the key back before the context is cancelled; if run() throws, destroying the coroutine
  // frame releases it instead.
  claim.reset();
  job_ctx.cancel();  // frees the context's subscriptions
}

bool acceptable(const PollerDeps& d, const client::Job& job) {
  // The id is checked first, and an unsafe one is left out of the log line.
  if (!client::isSafeId(job.id)) {
    log::warn("rejecting job with an unsafe id",
              {{log::keys::kAction, job.action}, {log::keys::kReason, "job id is not safe"}});
    return false;
  }
  RejectDecision verdict = shouldRejectUnsignedJob(d.host_key, job);
  if (verdict.reject) {
    log::warn("rejecting unsigned job", {{log::keys::kJobId, job.id},
                                         {log::keys::kAction, job.action},
                                         {log::keys::kReason, verdict.reason}});
    return false;
  }
  return true;
}

asio::awaitable<void> dispatch(core::Context agent_ctx, const PollerDeps& d, PollerState* state,
                               const client::Job& job, const CycleFacts& facts) {
  JobAction* action = d.actions->find(job);
  if (!action) {
    // Left to the platform; logged once per job and action.
    std::string seen = job.id + "\n" + job.action;
    // Clearing the whole set bounds its size, at the price that jobs still listed are logged once
    // more.
    if (state->unsupported_logged.size() > kUnsupportedLogMemory) {
      state->unsupported_logged.clear();
    }
    if (state->unsupported_logged.insert(seen).second) {
      log::warn("job action not supported by this build",
                {{log::keys::kJobId, job.id}, {log::keys::kAction, job.action}});
    }
    co_return;
  }
  if (action->mode() == JobAction::Mode::kInline) {
    co_await action->run(agent_ctx, job, facts, *d.reporter);
    co_return;
  }
  // A task of its own, on a context only the job's stop cancels: the agent's shutdown leaves
  // running jobs alone.
  core::Context job_ctx = core::Context::background().withCancel();
  std::optional<ClaimGuard> claim;
  if (auto key = action->key(job)) {
    // A job listed again while its task runs stops here without a log line. The lambda holds its
    // own copy of job_ctx, through which cancelJob() reaches the task.
    if (!d.table->tryClaim(*key, job.id, [job_ctx] { job_ctx.cancel(); })) co_return;
    claim.emplace(d.table, *key);
  }
  // runClaimed takes job and facts by value because the task can outlive the references passed to
  // dispatch; action and reporter are raw pointers and must outlive the task.
  d.tasks->spawn(job.action + " " + job.id,
                 runClaimed(action, job_ctx, job, facts, d.reporter, std::move(claim)));
}

}  // namespace

std::chrono::nanoseconds nextPollBackoff(std::chrono::nanoseconds current,
                                         std::chrono::nanoseconds interval) {
  // With an interval of 30 s, failures in a row give 30, 60, 120, 240 and then 300 s, since 480 is
  // over the cap.
  std::chrono::nanoseconds next = current > 0ns ? current * 2 : interval;
  return std::min(next, kMaxPollBackoff);
}

asio::awaitable<void> pollCycle(core::Context agent_ctx, PollerDeps d, PollerState* state) {
  CycleFacts facts;
  if (d.evaluate) facts = co_await d.evaluate(agent_ctx);
  if (!facts.decision.accepting_jobs) {
    log::debug("governor not accepting new work; still processing polled jobs",
               {{log::keys::kAction, governance::actionName(facts.decision.action)},
                {log::keys::kReason, facts.decision.reason}});
  }

  if (state->backoff > 0ns) {
    bool slept = co_await agent_ctx.sleep(state->backoff);
    if (!slept) co_return;
  }

  auto jobs = co_await d.client->pollJobs(agent_ctx);
  if (!jobs) {
    log::warn("poll jobs", {{log::keys::kError, jobs.error()}});
    state->backoff = nextPollBackoff(state->backoff, d.poll_interval);
    co_return;
  }
  state->backoff = 0ns;
  facts.policy = d.client->policy();

  for (const auto& job : *jobs) {
    if (agent_ctx.done()) co_return;
    if (!acceptable(d, job)) continue;
    // Stored before dispatch, because reports without a lease of their own take it from the table;
    // a job already running gets its lease refreshed here too.
    d.table->setLease(job.id, job.job_lease);
    co_await dispatch(agent_ctx, d, state, job, facts);
  }
}

asio::awaitable<void> jobPollerLoop(core::Context agent_ctx, PollerDeps deps, PollerState* state) {
  auto interval =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(deps.poll_interval);
  core::Ticker ticker(std::chrono::steady_clock::now(), interval);
  while (!agent_ctx.done()) {
    auto now = std::chrono::steady_clock::now();
    auto start = ticker.nextCycleAt(now);
    if (start > now) {
      bool slept = co_await agent_ctx.sleep(start - now);
      if (!slept) break;
    }
    co_await pollCycle(agent_ctx, deps, state);
  }
}

}  // namespace agent::jobs
