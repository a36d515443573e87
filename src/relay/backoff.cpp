/*
 * Decides how long to pause after a failure, going by the error's text and, for reconnects, by the
 * back-off reached so far. nextWait both returns the pause and moves the stored back-off on, so it
 * is to be called once per attempt.
 */
#include "relay/backoff.hpp"

#include <algorithm>
#include <string>

#include "core/text.hpp"

namespace agent::relay {

using namespace std::chrono_literals;

std::chrono::seconds pollErrorDelay(std::string_view error_text) {
  if (error_text.find("429") != std::string_view::npos) return 15s;
  if (error_text.find("403") != std::string_view::npos) return 10s;
  return 2s;
}

bool isTransientDialError(std::string_view error_text) {
  const std::string lower = core::toLowerAscii(error_text);
  for (std::string_view marker :
       {"http 502", "http 503", "http 504", "connection refused", "connectex", "i/o timeout",
        "deadline exceeded", "bad handshake", "unexpected eof"}) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  return false;
}

ReconnectBackoff::ReconnectBackoff(std::function<double()> uniform01)
    : uniform01_(std::move(uniform01)), backoff_(1s) {}

void ReconnectBackoff::reset() { backoff_ = 1s; }

ReconnectBackoff::Duration ReconnectBackoff::nextWait(Duration attempt_length,
                                                      std::string_view error_text) {
  Duration base = backoff_;
  if (attempt_length > 15s || isTransientDialError(error_text)) base = 1s;
  // Without a generator r is 0.5, which makes the jitter zero.
  const double r = uniform01_ ? uniform01_() : 0.5;
  // With a base of 4 s and r = 0.75 the jitter is 0.5 * 0.3 * 4 = 0.6 s, so the wait is 4.6 s.
  const double jitter = (2.0 * r - 1.0) * 0.3 * static_cast<double>(base.count());
  Duration wait = base + Duration(static_cast<Duration::rep>(jitter));
  wait = std::max<Duration>(wait, 1s);
  // Doubles the base, not the jittered wait, so the steps stay 1, 2, 4, 8 s whatever the random
  // values.
  backoff_ = std::min<Duration>(base * 2, 8s);
  return wait;
}

}  // namespace agent::relay
