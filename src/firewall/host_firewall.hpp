#pragma once

// The host egress firewall as the agent runs it: the switches in the environment, one
// application at start-up, and the periodic re-application that may end the process under a
// hard requirement.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/context.hpp"
#include "core/log.hpp"
#include "firewall/egress_firewall.hpp"

namespace agent::firewall {

inline constexpr const char* kEnvApplyEgress = "ORVANE_APPLY_EGRESS";
inline constexpr const char* kEnvRequireEgress = "ORVANE_REQUIRE_EGRESS";
inline constexpr const char* kEnvReapplyInterval = "ORVANE_EGRESS_REAPPLY_INTERVAL";

inline constexpr std::chrono::nanoseconds kDefaultReapplyInterval = std::chrono::minutes(10);
inline constexpr std::chrono::nanoseconds kMinReapplyInterval = std::chrono::seconds(60);

// Start-up error when the firewall is required and could not be applied.
inline constexpr std::string_view kRequiredFailedText =
    "host egress firewall required but failed to apply, refusing to accept jobs";

// ORVANE_APPLY_EGRESS: exactly "1" enables.
bool applyEgressEnabled(std::optional<std::string_view> value);
// ORVANE_REQUIRE_EGRESS: trimmed "1", "on", "yes" or "true" (lower case only).
bool requireEgressValue(std::optional<std::string_view> value);
// ORVANE_EGRESS_REAPPLY_INTERVAL: a trimmed duration of at least 60 s, else 10 minutes.
std::chrono::nanoseconds reapplyInterval(std::optional<std::string_view> value);

// The back-end of this system: netsh on Windows, nftables elsewhere.
std::unique_ptr<EgressFirewall> makeHostFirewall();

// What the start-up step and the re-apply task work with. Every switch is read when it is
// needed, through `getenv`.
struct FirewallTaskDeps {
  EgressFirewall* firewall = nullptr;
  // Where apply() runs (it starts programs); nullptr runs it on the calling thread.
  boost::asio::thread_pool* blocking = nullptr;
  core::log::Logger logger;
  // Environment look-up; default: the process environment.
  std::function<std::optional<std::string>(const char* name)> getenv;
  // Ends the process at once with the given status; default: flush the log and _Exit.
  std::function<void(int status)> exit_process;
  // The loop's wait; default: ctx.sleep(d). Returns false when the context ended.
  std::function<boost::asio::awaitable<bool>(const core::Context& ctx, std::chrono::nanoseconds d)>
      sleep;
};

// The value of ORVANE_REQUIRE_EGRESS.
bool requireEgressFirewall(const FirewallTaskDeps& deps);

// Applies the rule set when ORVANE_APPLY_EGRESS is "1". Returns false only when it was
// enabled and applying failed (logged at warning level: "host egress firewall not supported
// on this platform" or "host egress firewall apply failed"); success logs "host egress
// firewall applied". Blocks: it runs the firewall's programs on the calling thread.
bool maybeApplyHostEgressFirewall(const FirewallTaskDeps& deps);

// The same on deps.blocking, resuming on the caller's executor.
boost::asio::awaitable<bool> maybeApplyHostEgressFirewallAsync(const FirewallTaskDeps* deps);

// One re-application: applies (when enabled) and, when that failed under the hard
// requirement, logs "egress firewall reapply failed under hard constraint, terminating
// agent" and calls exit_process(1). Returns whether the application succeeded.
boost::asio::awaitable<bool> reapplyOnce(const FirewallTaskDeps* deps);

// Returns at once unless ORVANE_APPLY_EGRESS is "1"; otherwise re-applies every interval
// (ORVANE_EGRESS_REAPPLY_INTERVAL, read once at the start), the first time one interval
// after the start, until ctx ends. deps must outlive the task.
boost::asio::awaitable<void> runEgressFirewallReapplyLoop(core::Context ctx,
                                                          const FirewallTaskDeps* deps);

}  // namespace agent::firewall
