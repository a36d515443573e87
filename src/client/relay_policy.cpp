/*
 * Reads the platform's loosely typed relay policy into a RelayPolicy and decides whether it blocks
 * relaying at a given moment. Parsing never fails: an unusable field falls back to its default,
 * and for `until` that is the epoch, which relayBlocked takes as "no end". A blocked policy with
 * an unreadable end therefore stays in force until a different policy replaces it.
 */
#include "client/relay_policy.hpp"

#include <cmath>
#include <limits>

#include <boost/json/string.hpp>

#include "client/rfc3339.hpp"
#include "core/text.hpp"

namespace agent::client {
namespace {

namespace json = boost::json;

// Whole seconds beyond which the nanosecond clock overflows.
constexpr std::int64_t kMaxUnixSeconds =
    std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;

// Callers check `secs` against kMaxUnixSeconds first, because the sum is formed in nanoseconds and
// would overflow beyond that.
SystemTime fromUnix(std::int64_t secs, std::int64_t nanos) {
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(
      std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

}  // namespace

SystemTime parseUntil(const json::value& v) {
  switch (v.kind()) {
    case json::kind::double_: {
      const double d = v.get_double();
      // NaN fails the comparison and gives the zero time.
      if (!(d > 0) || d >= static_cast<double>(kMaxUnixSeconds)) return SystemTime{};
      // Splits 1700000000.5 into 1700000000 seconds and 500000000 nanoseconds. The range check
      // above makes the cast to int64 well defined.
      const double whole = std::trunc(d);
      const auto secs = static_cast<std::int64_t>(whole);
      const auto nanos = static_cast<std::int64_t>((d - whole) * 1e9);
      return fromUnix(secs, nanos);
    }
    case json::kind::int64: {
      const std::int64_t secs = v.get_int64();
      if (secs <= 0 || secs > kMaxUnixSeconds) return SystemTime{};
      return fromUnix(secs, 0);
    }
    case json::kind::uint64: {
      const std::uint64_t secs = v.get_uint64();
      // Compared as unsigned before the cast, so a value above the int64 range is rejected instead
      // of turning negative.
      if (secs == 0 || secs > static_cast<std::uint64_t>(kMaxUnixSeconds)) return SystemTime{};
      return fromUnix(static_cast<std::int64_t>(secs), 0);
    }
    case json::kind::string: {
      const json::string& s = v.get_string();
      const std::string_view text = core::trimSpace(std::string_view(s.data(), s.size()));
      if (text.empty()) return SystemTime{};
      return parseRfc3339(text).value_or(SystemTime{});
    }
    default:
      return SystemTime{};
  }
}

RelayPolicy parseRelayPolicy(const json::object& policy) {
  RelayPolicy out;
  // The text "true" or the number 1 does not block; `blocked` then stays false.
  if (const json::value* blocked = policy.if_contains("blocked"); blocked && blocked->is_bool()) {
    out.blocked = blocked->get_bool();
  }
  if (const json::value* reason = policy.if_contains("reason"); reason && reason->is_string()) {
    const json::string& s = reason->get_string();
    out.reason = std::string(core::trimSpace(std::string_view(s.data(), s.size())));
  }
  if (const json::value* until = policy.if_contains("until")) out.until = parseUntil(*until);
  return out;
}

RelayPolicy parseRelayPolicy(const json::value& policy) {
  if (!policy.is_object()) return RelayPolicy{};
  return parseRelayPolicy(policy.get_object());
}

bool relayBlocked(const RelayPolicy& policy, SystemTime now) {
  if (!policy.blocked) return false;
  // The zero test must come first: any present-day `now` is after the epoch, so an endless block
  // would otherwise count as expired. At `now` equal to `until` the block still holds.
  return policy.until == SystemTime{} || !(now > policy.until);
}

}  // namespace agent::client
