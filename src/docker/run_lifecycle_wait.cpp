#include "docker/run_lifecycle_wait.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "core/log.hpp"
#include "docker/engine/engine.hpp"
#include "docker/executor.hpp"
#include "docker/run_lifecycle.hpp"

namespace agent::docker {

namespace asio = boost::asio;
namespace log = core::log;

namespace {

// Whom a wait is about, for its log lines.
struct Watched {
  Executor& executor;
  const std::string& job_id;
  const std::string& container_id;
  const EngineRetry& retry;
};

// Pings the engine, paced by the retry back-off, until it answers. Logs the outage once and
// the recovery once. False when ctx ended first.
asio::awaitable<bool> waitForEngine(const core::Context& ctx, const Watched& w,
                                    const core::Error& cause) {
  const auto& logger = w.executor.logger();
  logger.warn("docker engine not answering; waiting for it before judging the container",
              {{log::keys::kJobId, w.job_id},
               {log::keys::kContainerId, w.container_id},
               {log::keys::kError, cause}});
  auto client = w.executor.client();
  EngineRetryBackoff backoff(w.retry);
  for (;;) {
    bool slept = co_await ctx.sleep(backoff.next());
    if (!slept) co_return false;
    auto pinged = co_await engineTakesConnections(ctx, *client, w.retry.ping_timeout);
    if (ctx.done()) co_return false;
    if (pinged) {
      logger.info("docker engine answers again",
                  {{log::keys::kJobId, w.job_id}, {log::keys::kContainerId, w.container_id}});
      co_return true;
    }
  }
}

// One wait's outcome once checked against the engine.
struct Judged {
  enum class Verdict { kRuns, kEnded, kStopping } verdict = Verdict::kStopping;
  WaitOutcome end;
  bool engine_returned = false;  // the engine stopped answering and came back meanwhile
};

// Judges the end of one wait. An end the engine tells (the wait's exit code, or an inspection
// that finds the container stopped) stands only when the engine still takes new connections a
// moment later; an exit code it gave then stands even when the restart policy has started the
// container again since (that counts as an end, as for any run). When the engine does not
// answer, nothing is concluded until it answers again; then the container's state alone
// decides.
asio::awaitable<Judged> judgeWait(const core::Context& ctx, const Watched& w, WaitOutcome waited) {
  auto client = w.executor.client();
  Judged judged;
  std::optional<std::int64_t> exit_code;
  if (!waited.error) exit_code = waited.exit_code;
  for (;;) {
    if (ctx.done()) co_return judged;
    if (!exit_code) {
      auto inspected = co_await client->containerInspect(ctx, w.container_id);
      if (ctx.done()) co_return judged;
      if (inspected) {
        const engine::ContainerState& st = inspected->state;
        if ((st.running && !st.restarting) || st.paused) {
          judged.verdict = Judged::Verdict::kRuns;
          co_return judged;
        }
        exit_code = st.exit_code;
      } else if (inspected.error().code() == core::Errc::kNotFound) {
        // Gone: someone removed it.
        judged.verdict = Judged::Verdict::kEnded;
        judged.end.error =
            judged.engine_returned || !waited.error ? inspected.error() : *waited.error;
        co_return judged;
      } else {
        bool back = co_await waitForEngine(ctx, w, inspected.error());
        if (!back) co_return judged;
        judged.engine_returned = true;
        continue;
      }
    }
    bool slept = co_await ctx.sleep(w.retry.end_confirm);
    if (!slept) co_return judged;
    auto pinged = co_await engineTakesConnections(ctx, *client, w.retry.ping_timeout);
    if (ctx.done()) co_return judged;
    if (pinged) {
      judged.verdict = Judged::Verdict::kEnded;
      judged.end.exit_code = *exit_code;
      co_return judged;
    }
    // The engine is going away: the end it told may be its own shutdown's doing.
    bool back = co_await waitForEngine(ctx, w, pinged.error());
    if (!back) co_return judged;
    judged.engine_returned = true;
    exit_code.reset();
  }
}

}  // namespace

asio::awaitable<core::Result<void>> engineTakesConnections(const core::Context& ctx,
                                                           engine::Client& client,
                                                           std::chrono::milliseconds timeout) {
  client.closeIdleConnections();
  const core::Context ping_ctx = ctx.withTimeout(timeout);
  auto pinged = co_await client.ping(ping_ctx);
  if (!pinged) co_return core::fail(pinged.error());
  co_return core::ok();
}

std::chrono::milliseconds EngineRetryBackoff::next() {
  const auto first = std::max(retry_.first, std::chrono::milliseconds(1));
  current_ = current_.count() == 0 ? first : current_ * 2;
  current_ = std::min(current_, std::max(retry_.max, first));
  return current_;
}

asio::awaitable<WaitOutcome> waitContainerEnd(core::Context ctx, Executor& executor,
                                              std::string job_id, std::string container_id,
                                              EngineRetry retry, EngineReturned on_return) {
  const Watched w{executor, job_id, container_id, retry};
  auto client = executor.client();
  EngineRetryBackoff pace(retry);
  for (;;) {
    WaitOutcome waited = co_await waitContainer(ctx, client, container_id, true);
    if (ctx.done()) co_return waited;
    Judged judged = co_await judgeWait(ctx, w, std::move(waited));
    if (judged.verdict == Judged::Verdict::kEnded) co_return std::move(judged.end);
    if (judged.verdict == Judged::Verdict::kStopping || ctx.done()) break;
    if (judged.engine_returned) {
      pace.reset();
      if (on_return) co_await on_return();
      continue;
    }
    // The engine answers and the container runs, but the wait failed: try again, paced.
    executor.logger().debug("container wait failed; waiting again",
                            {{log::keys::kJobId, job_id}, {log::keys::kContainerId, container_id}});
    bool slept = co_await ctx.sleep(pace.next());
    if (!slept) break;
  }
  co_return WaitOutcome{-1, ctx.errOrCancelled()};
}

}  // namespace agent::docker
