/*
 * Turns loginctl's Key=Value text into an idle time in two steps. parseSessionHints looks its keys
 * up in the map built by parseKeyValueLines, and idleSecondsFromHints then measures the result
 * against a clock value that the caller passes in. No state is kept between calls.
 */
#include "platform/parse/session_hints.hpp"

#include "platform/parse/text_util.hpp"

namespace agent::platform::parse {

using detail::lines;
using detail::parseNumber;
using detail::trim;

namespace {

// logind prints "yes"/"no"; accept the other spellings its boolean parser knows.
std::optional<bool> parseBool(std::string_view s) {
  if (s == "yes" || s == "true" || s == "1" || s == "on") return true;
  if (s == "no" || s == "false" || s == "0" || s == "off") return false;
  return std::nullopt;
}

}  // namespace

std::map<std::string, std::string> parseKeyValueLines(std::string_view text) {
  std::map<std::string, std::string> out;
  for (auto line : lines(text)) {
    // Only the first '=' splits, so "A=b=c" gives key A and value "b=c".
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = trim(line.substr(0, eq));
    if (key.empty()) continue;
    out[std::string(key)] = std::string(trim(line.substr(eq + 1)));
  }
  return out;
}

std::optional<SessionHints> parseSessionHints(std::string_view loginctl_output) {
  auto kv = parseKeyValueLines(loginctl_output);
  auto idle_it = kv.find("IdleHint");
  if (idle_it == kv.end()) return std::nullopt;
  auto idle = parseBool(idle_it->second);
  if (!idle) return std::nullopt;

  SessionHints hints;
  hints.idle = *idle;
  if (auto it = kv.find("IdleSinceHint"); it != kv.end()) {
    // A malformed, zero or negative time leaves 0, which idleSecondsFromHints reads as unknown.
    if (auto us = parseNumber<std::int64_t>(it->second); us && *us > 0) hints.idle_since_us = *us;
  }
  if (auto it = kv.find("LockedHint"); it != kv.end()) {
    hints.locked = parseBool(it->second).value_or(false);
  }
  return hints;
}

std::int64_t idleSecondsFromHints(const SessionHints& hints,
                                  std::chrono::system_clock::time_point now,
                                  std::int64_t unknown_idle) {
  if (!hints.idle) return 0;
  if (hints.idle_since_us <= 0) return unknown_idle;
  auto now_us =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  // The wall clock can be set back past the hint; that counts as no idle time.
  if (now_us <= hints.idle_since_us) return 0;
  // Whole seconds, rounded down: 90,500,000 now and 30,000,000 since give 60.
  return (now_us - hints.idle_since_us) / 1'000'000;
}

}  // namespace agent::platform::parse
