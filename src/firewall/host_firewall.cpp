/*
 * Applies the host firewall according to environment switches and keeps applying it at an
 * interval. The loop sleeps, then calls reapplyOnce, which goes through the asynchronous wrapper
 * to the blocking apply and may end the process if that fails. The coroutines share one
 * FirewallTaskDeps by pointer, so it must outlive them.
 */
#include "firewall/host_firewall.hpp"

#include <cstdio>
#include <cstdlib>

#include "core/async.hpp"
#include "core/duration.hpp"
#include "core/text.hpp"
#include "firewall/netsh_firewall.hpp"
#include "firewall/nft_firewall.hpp"

namespace agent::firewall {

namespace log = core::log;

namespace {

std::optional<std::string> lookupEnv(const FirewallTaskDeps& deps, const char* name) {
  if (deps.getenv) return deps.getenv(name);
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// The result points into the argument. Passing a temporary works only within the same full
// expression, as the callers here do; do not store the view.
std::optional<std::string_view> view(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  return std::string_view(*v);
}

boost::asio::awaitable<bool> contextSleep(const core::Context& ctx, std::chrono::nanoseconds d) {
  bool slept = co_await ctx.sleep(d);
  co_return slept;
}

}  // namespace

bool applyEgressEnabled(std::optional<std::string_view> value) { return value && *value == "1"; }

bool requireEgressValue(std::optional<std::string_view> value) {
  if (!value) return false;
  std::string_view v = core::trimSpace(*value);
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

std::chrono::nanoseconds reapplyInterval(std::optional<std::string_view> value) {
  if (!value) return kDefaultReapplyInterval;
  auto parsed = core::parseDuration(core::trimSpace(*value));
  // A value that is too short is replaced, not raised to the minimum: 30 seconds gives 10 minutes,
  // not 60 seconds.
  if (!parsed || *parsed < kMinReapplyInterval) return kDefaultReapplyInterval;
  return *parsed;
}

std::unique_ptr<EgressFirewall> makeHostFirewall() {
#ifdef _WIN32
  return std::make_unique<NetshFirewall>(systemCommandRunner());
#else
  return std::make_unique<NftFirewall>();
#endif
}

bool requireEgressFirewall(const FirewallTaskDeps& deps) {
  return requireEgressValue(view(lookupEnv(deps, kEnvRequireEgress)));
}

bool maybeApplyHostEgressFirewall(const FirewallTaskDeps& deps) {
  // True also covers the disabled case, so it does not prove that rules are installed.
  if (!applyEgressEnabled(view(lookupEnv(deps, kEnvApplyEgress)))) return true;
  auto r = deps.firewall->apply();
  if (!r) {
    if (r.error().code() == core::Errc::kUnsupportedPlatform) {
      deps.logger.warn("host egress firewall not supported on this platform",
                       {{log::keys::kError, r.error()}});
    } else {
      deps.logger.warn("host egress firewall apply failed", {{log::keys::kError, r.error()}});
    }
    return false;
  }
  deps.logger.info("host egress firewall applied");
  return true;
}

boost::asio::awaitable<bool> maybeApplyHostEgressFirewallAsync(const FirewallTaskDeps* deps) {
  if (deps->blocking == nullptr) co_return maybeApplyHostEgressFirewall(*deps);
  auto job = [deps] { return maybeApplyHostEgressFirewall(*deps); };
  bool applied = co_await core::offload(*deps->blocking, std::move(job));
  co_return applied;
}

boost::asio::awaitable<bool> reapplyOnce(const FirewallTaskDeps* deps) {
  bool applied = co_await maybeApplyHostEgressFirewallAsync(deps);
  if (!applied && requireEgressFirewall(*deps)) {
    deps->logger.error("egress firewall reapply failed under hard constraint, terminating agent");
    if (deps->exit_process) {
      deps->exit_process(1);
    } else {
      // _Exit runs no destructors or exit handlers and need not flush streams, so the error just
      // logged is flushed by hand.
      log::flush();
      std::fflush(stderr);
      std::_Exit(1);
    }
  }
  co_return applied;
}

boost::asio::awaitable<void> runEgressFirewallReapplyLoop(core::Context ctx,
                                                          const FirewallTaskDeps* deps) {
  const auto interval = reapplyInterval(view(lookupEnv(*deps, kEnvReapplyInterval)));
  // Tested once for the loop, but each application reads the switch again: clearing it later
  // leaves the loop running without applying anything.
  if (!applyEgressEnabled(view(lookupEnv(*deps, kEnvApplyEgress)))) co_return;
  for (;;) {
    bool slept = false;
    if (deps->sleep) {
      slept = co_await deps->sleep(ctx, interval);
    } else {
      slept = co_await contextSleep(ctx, interval);
    }
    // The context can end just as the sleep completes; the second test avoids starting another
    // application then.
    if (!slept || ctx.done()) co_return;
    co_await reapplyOnce(deps);
  }
}

}  // namespace agent::firewall
