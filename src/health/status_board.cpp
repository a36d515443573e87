/*
 * Holds what the status page shows and passes it between threads. Snapshots and relay callbacks
 * are replaced whole through atomic shared pointers, while the bounded event list has its own
 * mutex. Page reads stamp a view time, from which viewedRecently tells whether someone is looking.
 */
#include "health/status_board.hpp"

#include <limits>

namespace agent::health {

bool isLending(const StatusSnapshot& s) {
  // The action text is ignored until a decision has been made; "reject" counts as lending too.
  return s.decided && (s.action == "accept" || s.action == "reject" || s.action == "resume");
}

std::string_view eventKindName(EventKind kind) {
  switch (kind) {
    case EventKind::kStarted:
      return "started";
    case EventKind::kPaused:
      return "paused";
    case EventKind::kResumed:
      return "resumed";
    case EventKind::kFinished:
      return "finished";
    case EventKind::kFailed:
      return "failed";
  }
  return "";
}

StatusBoard::StatusBoard(std::size_t event_capacity, SteadyClock clock)
    : capacity_(event_capacity == 0 ? 1 : event_capacity),
      clock_(std::move(clock)),
      snapshot_(std::make_shared<const StatusSnapshot>()),
      last_view_ticks_(std::numeric_limits<std::int64_t>::min()) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

void StatusBoard::publish(StatusSnapshot snapshot) {
  snapshot_.store(std::make_shared<const StatusSnapshot>(std::move(snapshot)));
}

std::shared_ptr<const StatusSnapshot> StatusBoard::snapshot() const { return snapshot_.load(); }

void StatusBoard::addEvent(StatusEvent event) {
  // The counters keep rising after old events drop off the list, so they can exceed what events()
  // shows.
  if (event.kind == EventKind::kStarted) ++job_starts_;
  if (event.kind == EventKind::kFailed) ++job_failures_;
  std::lock_guard lock(events_mu_);
  events_.push_back(std::move(event));
  while (events_.size() > capacity_) events_.pop_front();
}

std::vector<StatusEvent> StatusBoard::events() const {
  std::lock_guard lock(events_mu_);
  // Reverse iteration puts the newest event first.
  return {events_.rbegin(), events_.rend()};
}

void StatusBoard::markViewed() { last_view_ticks_.store(clock_().time_since_epoch().count()); }

bool StatusBoard::viewedRecently() const {
  const std::int64_t last = last_view_ticks_.load();
  // Tested before the subtraction, which would overflow with the minimum value.
  if (last == std::numeric_limits<std::int64_t>::min()) return false;
  const auto viewed =
      std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last));
  return clock_() - viewed <= kViewWindow;
}

void StatusBoard::setRelayCounters(RelayCounters counters) {
  relay_.store(std::make_shared<const RelayCounters>(std::move(counters)));
}

std::int64_t StatusBoard::relayDialerStreams() const {
  // The local copy keeps the callbacks alive while one runs, even if setRelayCounters replaces
  // them; with none set the result is 0.
  const auto relay = relay_.load();
  return relay && relay->dialer_streams ? relay->dialer_streams() : 0;
}

std::int64_t StatusBoard::relayLongPollRequests() const {
  const auto relay = relay_.load();
  return relay && relay->long_poll_requests ? relay->long_poll_requests() : 0;
}

}  // namespace agent::health
