/*
 * Turns each platform poll into at most one piece of work and waits for it before polling again.
 * runLoop repeats pollOnce, which passes the item to serveItem; that either attaches a tunnel or
 * lets handleJob answer a job. serveJob fills a result that starts as a 502, so its early returns
 * set a status only where another fits, and handleJob posts the result whatever happened.
 * Exceptions are caught per job and again per item, which keeps one bad item from stopping the
 * loop.
 */
#include "relay/long_poll.hpp"

#include <algorithm>
#include <exception>
#include <optional>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/encoding.hpp"
#include "core/text.hpp"
#include "netpolicy/ports.hpp"
#include "netpolicy/relay_target.hpp"
#include "relay/backoff.hpp"
#include "relay/headers.hpp"
#include "relay/local_http.hpp"
#include "relay/log_keys.hpp"

namespace agent::relay {

namespace asio = boost::asio;
namespace log = core::log;
using core::Errc;

namespace {

asio::awaitable<void> timerPause(std::chrono::nanoseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

// Reads the body into `out` up to `limit` bytes; a read error ends the read quietly.
asio::awaitable<void> readCapped(LocalResponse& response, std::string& out, std::size_t limit) {
  // The buffer grows by this much per read instead of taking the full limit up front. The last
  // piece is cut to what remains, so `out` never exceeds the limit.
  constexpr std::size_t kPiece = 256 * 1024;
  while (out.size() < limit) {
    const std::size_t old = out.size();
    const std::size_t want = std::min(kPiece, limit - old);
    // read() writes into existing memory, so the string is enlarged first and cut back afterwards:
    // if 1000 bytes arrive for a 256 KiB piece, it ends at old + 1000.
    out.resize(old + want);
    auto n = co_await response.read(std::span<char>(out.data() + old, want));
    if (!n || *n == 0) {
      out.resize(old);
      co_return;
    }
    out.resize(old + *n);
  }
}

// Holds one count of the relay jobs being served for its lifetime.
class InflightGuard {
 public:
  explicit InflightGuard(std::atomic<std::int32_t>& count) : count_(count) { count_.fetch_add(1); }
  ~InflightGuard() { count_.fetch_sub(1); }
  // A copy would lower the count a second time without having raised it.
  InflightGuard(const InflightGuard&) = delete;
  InflightGuard& operator=(const InflightGuard&) = delete;

 private:
  std::atomic<std::int32_t>& count_;
};

}  // namespace

Client::Client(RelayAPI* api, log::Logger logger, std::function<bool()> blocked)
    : relay_blocked(std::move(blocked)), api_(api), logger_(std::move(logger)) {
  pause = &timerPause;
}

asio::awaitable<void> Client::runLoop(core::Context ctx) {
  for (;;) {
    const bool go_on = co_await pollOnce(ctx);
    if (!go_on) co_return;
  }
}

asio::awaitable<bool> Client::pollOnce(core::Context ctx) {
  if (ctx.done()) co_return false;
  auto pending = co_await api_->relayPending(ctx, kRelayPollWaitSeconds);
  if (!pending) {
    // A poll that failed because the context ended is a normal stop, so it is neither counted nor
    // logged as an outage.
    if (ctx.done()) co_return false;
    // An outage fails every poll, one each pause, until it ends: its first failure is the
    // warning, the repeats are debug lines, and the first answer after it says how many.
    ++failed_polls_;
    if (failed_polls_ == 1) {
      logger_.warn("relay pending failed", {{log::keys::kError, pending.error()}});
    } else {
      logger_.debug("relay pending failed",
                    {{log::keys::kError, pending.error()}, {log::keys::kCount, failed_polls_}});
    }
    // Not cut short by cancellation: the loop notices it after the pause.
    co_await pause(pollErrorDelay(pending.error().message()));
    co_return true;
  }
  if (failed_polls_ > 0) {
    // After three failed polls the log holds one warning, two debug lines and this line with a
    // count of 3. The reset makes the next outage start with a warning again.
    logger_.info("relay pending recovered", {{log::keys::kCount, failed_polls_}});
    failed_polls_ = 0;
  }
  // One item's failure, whatever it is, never ends the loop.
  std::optional<std::string> failure;
  try {
    co_await serveItem(ctx, std::move(*pending));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  if (failure) logger_.error("relay item failed", {{log::keys::kError, *failure}});
  // True even if the context ended while the item was served; the next call notices that before it
  // polls.
  co_return true;
}

asio::awaitable<void> Client::serveItem(core::Context ctx, PendingResponse pending) {
  // A tunnel takes precedence if both are present. With neither, the poll brought no work and the
  // loop simply polls again.
  if (pending.ws_tunnel) {
    // Copied now because the tunnel offer is moved into the call, and the warning below still
    // needs its id.
    const std::string tunnel_id = pending.ws_tunnel->id;
    auto r = co_await attachWebSocketTunnel(ctx, *api_, api_->serverBaseUrl(),
                                            std::move(pending.ws_tunnel), heal_local_port,
                                            remap_local_port, tunnel_options);
    if (!r) {
      logger_.warn("ws tunnel failed",
                   {{keys::kTunnel, tunnel_id}, {log::keys::kError, r.error()}});
    }
  } else if (pending.job) {
    co_await handleJob(ctx, std::move(*pending.job));
  }
}

asio::awaitable<void> Client::handleJob(core::Context ctx, PendingJob job) {
  CompletePayload result;
  result.job_id = job.id;
  result.status_code = 502;
  {
    // Counted until the answer is ready, whichever way serving it ends.
    InflightGuard counted(inflight_);
    std::optional<std::string> failure;
    try {
      co_await serveJob(ctx, job, result);
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown exception";
    }
    if (failure) {
      logger_.error("relay job failed",
                    {{log::keys::kJobId, job.id}, {log::keys::kError, *failure}});
      // Starts from an empty result, so headers or a status set before the exception are not sent
      // along with the error.
      result = CompletePayload{};
      result.job_id = job.id;
      result.status_code = 502;
      result.error = "relay request failed: " + *failure;
    }
  }
  // Sent once under the loop's context. A failure is logged and the answer dropped; there is no
  // retry here.
  auto r = co_await api_->relayComplete(ctx, std::move(result));
  if (!r) {
    logger_.warn("relay complete failed",
                 {{log::keys::kJobId, job.id}, {log::keys::kError, r.error()}});
  }
}

asio::awaitable<void> Client::serveJob(core::Context ctx, const PendingJob& job,
                                       CompletePayload& result) {
  // Asked for each job, so a policy change takes effect with the next one without restarting the
  // loop.
  if (relay_blocked && relay_blocked()) {
    result.status_code = 503;
    result.error = "relay blocked by policy";
    co_return;
  }
  auto target = netpolicy::relayTargetForLocalPort(job.local_port, job.path);
  if (!target) {
    // "missing local_port" keeps 502; a refused port is 403; an unusable path is a bad request.
    if (target.error().code() == Errc::kPermission) result.status_code = 403;
    if (target.error().message().starts_with("invalid relay path")) result.status_code = 400;
    result.error = target.error().message();
    co_return;
  }
  std::string body;
  if (!job.body_b64.empty()) {
    auto decoded = core::base64Decode(job.body_b64);
    if (!decoded) {
      // The status stays at the 502 set by handleJob, as with the other early returns that set
      // only an error.
      result.error = "invalid body_b64";
      co_return;
    }
    body = std::move(*decoded);
  }
  const LocalLimits limits = longPollLimits(target->path, timeout);
  const std::string method = job.method.empty() ? std::string("GET") : job.method;
  // Builds a complete request per attempt and copies the body, because openLocal takes its request
  // by value and a second attempt may need the same bytes.
  auto build = [&](const netpolicy::RelayTarget& to) {
    LocalRequest req;
    req.method = method;
    req.target = to;
    req.headers = relayRequestHeaders(job.headers);
    req.body = body;
    return req;
  };

  auto first = build(*target);
  auto opened = co_await openLocal(ctx, std::move(first), limits);
  // Any failure to obtain an answer leads here, a header timeout as well as a refused connection.
  // An HTTP status such as 500 is an answer and is relayed as it is.
  if (!opened && heal_local_port && !ctx.done()) {
    logger_.warn("local relay miss, healing",
                 {{log::keys::kPort, job.local_port}, {log::keys::kError, opened.error()}});
    core::Context heal_ctx = core::Context::background().withTimeout(heal_timeout);
    auto healed = co_await heal_local_port(heal_ctx, job.local_port);
    std::optional<core::Error> refused;
    // A failed repair is not final: as with an empty or unchanged port, the target stays the same
    // and is tried once more.
    if (healed) {
      const std::string fresh(core::trimSpace(*healed));
      if (!fresh.empty() && fresh != job.local_port) {
        // The healed port comes from the executor; it must still be an approved relay port.
        auto port = netpolicy::parsePortNumber(fresh);
        // A port such as "8001" goes through the relay policy again and keeps the original path;
        // text that is no port number becomes a permission error. Either refusal ends the job with
        // 403 and no second request.
        auto moved = port
                         ? netpolicy::relayTargetForPort(*port, target->path)
                         : core::Result<netpolicy::RelayTarget>(core::failf(
                               Errc::kPermission, "local_port {} not allowed", core::quote(fresh)));
        if (moved) {
          target = std::move(*moved);
        } else {
          refused = moved.error();
        }
      }
    }
    if (refused) {
      result.status_code = 403;
      result.error = refused->message();
      co_return;
    }
    // The only retry. It gets the full limits again, so a job can take both attempts plus the
    // repair time. If it fails too, its error is reported, not the first one.
    auto again = build(*target);
    opened = co_await openLocal(ctx, std::move(again), limits);
  }
  if (!opened) {
    result.error = opened.error().message();
    co_return;
  }
  std::unique_ptr<LocalResponse> response = std::move(*opened);
  std::string bytes;
  // A read error or the size cap leaves a shortened body, which is still sent with the service's
  // own status.
  co_await readCapped(*response, bytes, kRelayBodyLimit);
  result.status_code = response->status();
  result.headers = firstHeaderValues(response->headers());
  // Base64 adds a third: a body at the 64 MiB cap becomes about 85 MiB of text, held in memory
  // beside the raw bytes.
  result.body_b64 = core::base64Encode(bytes);
}

}  // namespace agent::relay
