#include "core/ticker.hpp"

#include <algorithm>

namespace agent::core {

using namespace std::chrono_literals;

Ticker::Ticker(Clock::time_point start, Clock::duration interval)
    : tick_(start), interval_(interval > Clock::duration::zero() ? interval : 1ms) {
  tick_ += interval_;
}

Ticker::Clock::time_point Ticker::nextCycleAt(Clock::time_point now) {
  // A tick due by now is the buffered one: the cycle starts at once. Ticks that came after it
  // while the buffer was full are gone; the next one to wait for lies after the start.
  const Clock::time_point start = std::max(tick_, now);
  do {
    tick_ += interval_;
  } while (tick_ <= start);
  return start;
}

}  // namespace agent::core
