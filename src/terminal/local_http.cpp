/*
 * Polls an HTTP address with GETs, one after another, until a usable status, the end of the
 * context or the deadline. Each failed attempt replaces the remembered error, so the caller learns
 * why the latest one failed.
 */
#include "terminal/local_http.hpp"

#include <optional>

#include "core/http_client.hpp"

namespace agent::terminal {

namespace asio = boost::asio;

namespace {

core::HttpClientOptions probeOptions(std::chrono::milliseconds attempt) {
  core::HttpClientOptions o;
  o.connect_timeout = attempt;
  o.timeout = attempt;
  o.redirects = core::RedirectPolicy::kNone;
  o.decode_gzip = false;
  // Only the status matters; a terminal's page may be large.
  o.max_body_bytes = 64 * 1024;
  o.truncate_body = true;
  o.use_env_proxy = false;
  return o;
}

}  // namespace

asio::awaitable<core::Result<void>> waitLocalHttp(core::Context ctx, std::string address,
                                                  std::chrono::milliseconds max_wait,
                                                  LocalHttpTimings timings) {
  const std::string url = address.starts_with("http") ? address : "http://" + address;
  const core::HttpClient client(probeOptions(timings.attempt));
  const auto deadline = core::Context::Clock::now() + max_wait;
  std::optional<core::Error> last;
  // The deadline is tested only before an attempt, so the last one may end after it; a max_wait of
  // zero makes no request and gives "timeout".
  while (core::Context::Clock::now() < deadline) {
    if (ctx.done()) co_return core::fail(ctx.errOrCancelled());
    core::HttpRequest req;
    req.url = url;
    auto res = co_await client.request(ctx, std::move(req));
    // Checked before the response, so a request cut short by the context reports the context's
    // error and not a transport error.
    if (ctx.done()) co_return core::fail(ctx.errOrCancelled());
    if (res && res->status >= 1 && res->status < 500) co_return core::ok();
    if (res) {
      last = core::Error(core::Errc::kHttpStatus, fmt::format("HTTP {}", res->status));
    } else {
      last = res.error();
    }
    const bool slept = co_await ctx.sleep(timings.interval);
    if (!slept) co_return core::fail(ctx.errOrCancelled());
  }
  if (last) co_return core::fail(*last);
  co_return core::fail(core::Errc::kDeadlineExceeded, "timeout");
}

}  // namespace agent::terminal
