#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "client/records.hpp"

namespace agent::client {

// Turns a JSON value into a point in time; the zero time (the epoch) when it cannot be used:
// - a number > 0: Unix seconds, the fraction giving the nanoseconds (truncated);
// - text: trimmed, then RFC 3339 with or without a fraction;
// - zero, negative numbers, null, other types, unparsable or unrepresentable values: zero.
[[nodiscard]] SystemTime parseUntil(const boost::json::value& v);

// Reads the heartbeat answer's `relay_policy` object: `blocked` only when a JSON boolean,
// `reason` when text (trimmed), `until` through parseUntil. A value that is not an object
// (absent, null) gives the zero policy.
[[nodiscard]] RelayPolicy parseRelayPolicy(const boost::json::object& policy);
[[nodiscard]] RelayPolicy parseRelayPolicy(const boost::json::value& policy);

// True when the policy blocks relaying at `now`: blocked, and either without end (zero
// `until`) or `now` is not after `until`.
[[nodiscard]] bool relayBlocked(const RelayPolicy& policy, SystemTime now);

}  // namespace agent::client
