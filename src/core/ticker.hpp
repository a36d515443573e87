#pragma once

#include <chrono>

namespace agent::core {

// The pacing of a periodic loop, a ticker with a one-tick buffer: ticks come at start + k *
// interval (k >= 1); a tick that comes while a cycle runs is kept and starts the next cycle as soon
// as that one ends, further ticks during the same cycle are dropped. A cycle that overruns (the
// back-off wait after a failure) is therefore followed at once by the next one, and the
// period settles at the longer of the interval and the cycle's own length (with a 30 s
// interval and a 45 s back-off: one heartbeat every 45 s), not at a multiple of the interval.
class Ticker {
 public:
  using Clock = std::chrono::steady_clock;
  // interval <= 0 counts as 1 ms.
  Ticker(Clock::time_point start, Clock::duration interval);
  // Called when a cycle has ended at `now`: consumes the next tick and returns when the next
  // cycle starts (`now` itself when a tick came meanwhile).
  Clock::time_point nextCycleAt(Clock::time_point now);

 private:
  Clock::time_point tick_;
  Clock::duration interval_;
};

}  // namespace agent::core
