#pragma once

// The relay long-poll client: asks the platform for one relay item at a time, performs a
// relay job as a plain HTTP request to 127.0.0.1 on the job's port and posts the captured
// answer back, or opens a WebSocket tunnel that a poll offered. Items are served one after
// the other in the loop's own task.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/log.hpp"
#include "relay/hooks.hpp"
#include "relay/relay_api.hpp"
#include "relay/tunnel.hpp"

namespace agent::relay {

inline constexpr int kRelayPollWaitSeconds = 25;
// Bodies of relayed answers are cut here (the rest is dropped without notice).
inline constexpr std::size_t kRelayBodyLimit = 64 * 1024 * 1024;

class Client {
 public:
  // Pauses after a failed poll; the default waits on a timer without watching any context.
  using PauseFn = std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)>;

  // `api` must outlive the client; `relay_blocked` may be empty.
  Client(RelayAPI* api, core::log::Logger logger, std::function<bool()> relay_blocked);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Whole-request limit of ordinary relay requests.
  std::chrono::milliseconds timeout{std::chrono::seconds(45)};
  std::function<bool()> relay_blocked;
  HealLocalPortFn heal_local_port;
  RemapLocalPortFn remap_local_port;
  std::chrono::milliseconds heal_timeout{std::chrono::seconds(22)};
  PauseFn pause;
  TunnelOptions tunnel_options;  // handshake limits and CA bundle of the tunnels

  // Polls and serves until the context ends. Run it in a task of its own, on a strand.
  boost::asio::awaitable<void> runLoop(core::Context ctx);
  // One poll and the item it brought. False when the loop should end (context ended). An
  // exception out of the item is logged ("relay item failed") and does not end the loop.
  boost::asio::awaitable<bool> pollOnce(core::Context ctx);
  // Serves one relay job and completes it exactly once: a job that fails in an unexpected
  // way (an exception) is completed with 502 and "relay request failed: <cause>".
  boost::asio::awaitable<void> handleJob(core::Context ctx, PendingJob job);

  // Relay jobs being served (read by the heartbeat from any thread).
  [[nodiscard]] std::int64_t inflightCount() const { return inflight_.load(); }

 private:
  boost::asio::awaitable<void> serveItem(core::Context ctx, PendingResponse pending);
  boost::asio::awaitable<void> serveJob(core::Context ctx, const PendingJob& job,
                                        CompletePayload& result);

  RelayAPI* api_;
  core::log::Logger logger_;
  std::atomic<std::int32_t> inflight_{0};
  std::int64_t failed_polls_ = 0;  // polls failed since the last answer; the loop's task only
};

}  // namespace agent::relay
