#pragma once

// The platform dialer: one outbound WebSocket connection to the platform, kept up for the
// agent's life, over which the platform sends HTTP requests for loopback services ("req"
// frames, each on its own stream id) and the agent streams the answers back (resp_head, then
// the body in resp_chunk frames of at most 32 KiB as it is read, then resp_end; or err).
//
// Tasks: `run` (dial, read loop, heartbeat answers, reconnect), one keep-alive task per
// connection, one task per stream on a strand of its own, owned by the dialer's stream group,
// which also holds the stream slots (at most 100 streams; a slot is given back however its
// stream ends). Every write to the connection goes through the connection's write lock, one
// message at a time; a stream sends its next chunk only after the previous one was written,
// so a slow platform slows the local read instead of growing memory.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/task_group.hpp"
#include "relay/frame.hpp"
#include "relay/hooks.hpp"
#include "relay/relay_api.hpp"

namespace agent::relay {

inline constexpr const char* kDialPath = "/api/v1/agent/relay/dial";
inline constexpr const char* kDefaultLocalBaseUrl = "http://127.0.0.1:8000";
inline constexpr std::int64_t kMaxDialerStreams = 100;
inline constexpr std::size_t kDialerChunkBytes = 32 * 1024;
inline constexpr std::size_t kDialerReadLimit = 16 * 1024 * 1024;
// The per-request target header (exactly this key of the frame's headers).
inline constexpr const char* kTargetHeader = "X-Orvane-Target";
// The text of the error that a dial refused with 401 carries (Errc::kRejectedCredentials).
inline constexpr const char* kAuthRejectedText = "server rejected agent credentials";

// The dialer's clocks; tests shorten them.
struct DialerTimings {
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(15)};
  std::chrono::milliseconds read_deadline{std::chrono::seconds(60)};
  std::chrono::milliseconds ping_interval{std::chrono::seconds(20)};
  std::chrono::milliseconds ping_write_deadline{std::chrono::seconds(10)};
  std::chrono::milliseconds write_deadline{std::chrono::seconds(15)};
  std::chrono::milliseconds auth_backoff{std::chrono::minutes(30)};
  std::chrono::milliseconds heal_timeout{std::chrono::seconds(22)};
};

class PlatformDialer {
 public:
  // Sends one encoded frame (a text message) on the stream's connection; the write error.
  using SendFn = std::function<boost::asio::awaitable<core::Result<void>>(std::string)>;
  // Waits `d` unless the context ends first (false then). Tests replace it.
  using WaitFn =
      std::function<boost::asio::awaitable<bool>(core::Context, std::chrono::nanoseconds)>;

  // `api` must outlive the dialer; stream tasks run on new strands of `io`. The default local
  // base URL is `default_local` without trailing "/", or "http://127.0.0.1:8000" when empty.
  // The dialer must outlive every task it started (the agent never destroys it; tests wait
  // for inflightCount() == 0 after cancelling).
  PlatformDialer(RelayAPI* api, core::log::Logger logger, std::string default_local,
                 boost::asio::any_io_executor io);
  PlatformDialer(const PlatformDialer&) = delete;
  PlatformDialer& operator=(const PlatformDialer&) = delete;

  // Optional hooks; set before run() starts.
  HealLocalPortFn heal_local_port;
  RemapLocalPortFn remap_local_port;
  PortRewrittenFn on_port_rewritten;
  DialerTimings timings;
  WaitFn wait;                        // default: ctx.sleep
  std::function<double()> uniform01;  // jitter source; default seeded from the clock
  std::string extra_ca_file;          // extra trusted CA bundle for wss (tests)

  // Connects, serves, reconnects with back-off (30 minutes after a 401); returns when the
  // context ends. Run it in a task of its own, on a strand.
  boost::asio::awaitable<void> run(core::Context ctx);

  // One connection's life on the calling coroutine's strand: dial, read loop until the
  // connection fails. Returns why it ended; Errc::kRejectedCredentials when the platform
  // answered the dial with 401.
  boost::asio::awaitable<core::Result<void>> connectAndServe(core::Context ctx);

  // Serves one "req" frame to its end (exactly one terminal frame unless the connection is
  // gone). Runs in a task of its own per stream. A stream that fails in an unexpected way (an
  // exception) still ends with an err frame ("local request failed: <cause>" before its
  // resp_head, "stream aborted without resp_end" after it) and gives its slot back.
  boost::asio::awaitable<void> handleRequest(core::Context ctx, PlatformFrame frame, SendFn send);

  [[nodiscard]] bool connected() const { return connected_at_.load() != 0; }
  // Streams holding a slot (read by the heartbeat from any thread).
  [[nodiscard]] std::int64_t inflightCount() const {
    return static_cast<std::int64_t>(streams_group_.slotsTaken());
  }
  [[nodiscard]] const std::string& defaultLocal() const { return default_local_; }

 private:
  struct StreamEntry {
    core::Context ctx;
    std::uint64_t token = 0;
  };
  struct StreamState;
  class StreamRegistration;

  void cancelStream(const std::string& stream_id);
  void cancelAllStreams();
  boost::asio::awaitable<void> serveStream(core::Context ctx, PlatformFrame frame,
                                           const SendFn& send, StreamState& state);

  RelayAPI* api_;
  core::log::Logger logger_;
  std::string default_local_;
  boost::asio::any_io_executor io_;
  std::atomic<std::int64_t> connected_at_{0};
  std::uint64_t handshakes_ = 0;   // successful dials; run()'s task only
  core::TaskGroup streams_group_;  // stream tasks and their slots
  std::mutex streams_mu_;
  std::map<std::string, StreamEntry> streams_;
  std::uint64_t next_token_ = 1;  // under streams_mu_
};

}  // namespace agent::relay
