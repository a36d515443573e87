#pragma once

// Pure parser of `loginctl show-session` output (logind's idle and lock hints).

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace agent::platform::parse {

// "Key=Value" lines into a map; lines without '=' are skipped, later keys win.
std::map<std::string, std::string> parseKeyValueLines(std::string_view text);

struct SessionHints {
  bool idle = false;               // IdleHint
  std::int64_t idle_since_us = 0;  // IdleSinceHint: micro-seconds since the epoch, 0 = unknown
  bool locked = false;             // LockedHint (absent on old logind: not locked)
};

// The hints of one session. nullopt when IdleHint is missing or not a boolean, which means
// the output did not describe a session.
std::optional<SessionHints> parseSessionHints(std::string_view loginctl_output);

// Seconds the session has been idle at `now`: 0 when the session is not idle; the time since
// IdleSinceHint (never negative) when it is; `unknown_idle` when it is idle since an unknown
// time.
std::int64_t idleSecondsFromHints(const SessionHints& hints,
                                  std::chrono::system_clock::time_point now,
                                  std::int64_t unknown_idle);

}  // namespace agent::platform::parse
