#pragma once

// Pacing of the relay's reconnects and re-polls: plain policies, tested with tables.

#include <chrono>
#include <functional>
#include <string_view>

namespace agent::relay {

// The pause after a failed long poll: 15 s when the error text holds "429", else 10 s when it
// holds "403", else 2 s.
std::chrono::seconds pollErrorDelay(std::string_view error_text);

// True when a dialer error looks passing: its lower-cased text holds "http 502", "http 503",
// "http 504", "connection refused", "connectex", "i/o timeout", "deadline exceeded",
// "bad handshake" or "unexpected eof".
bool isTransientDialError(std::string_view error_text);

// The platform dialer's reconnect back-off. After each attempt (dial plus connection):
// the base wait is 1 s when the attempt lasted more than 15 s or its error was transient,
// else the current back-off (1 s at first); the wait is the base +- 30 % jitter, never below
// 1 s; the next back-off is twice the base, at most 8 s.
class ReconnectBackoff {
 public:
  using Duration = std::chrono::nanoseconds;
  // `uniform01` returns r in [0, 1); the jitter is (2r - 1) * 0.3 * base.
  explicit ReconnectBackoff(std::function<double()> uniform01);

  Duration nextWait(Duration attempt_length, std::string_view error_text);
  void reset();
  [[nodiscard]] Duration current() const { return backoff_; }

 private:
  std::function<double()> uniform01_;
  Duration backoff_;
};

}  // namespace agent::relay
