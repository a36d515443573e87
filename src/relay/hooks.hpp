#pragma once

// Optional collaborators of the relay paths, supplied by the terminal subsystem at start-up.
// Each is checked for presence before it is called.

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/error.hpp"

namespace agent::relay {

// Repairs a published service whose port no longer answers and returns the port to use now
// (empty: no change). Called with a context of its own (22 s) that the relay request's
// cancellation does not end. Write it as a plain function (or a non-capturing lambda) that
// returns a coroutine's awaitable: capturing coroutine lambdas are not safe with g++ 12.
using HealLocalPortFn =
    std::function<boost::asio::awaitable<core::Result<std::string>>(core::Context, std::string)>;

// Maps a stale published port to the current one; empty means no change. Must not block.
using RemapLocalPortFn = std::function<std::string(const std::string&)>;

// Told (from port, to port) whenever a dialer request went to another port than its target
// named. Must not block.
using PortRewrittenFn = std::function<void(const std::string&, const std::string&)>;

}  // namespace agent::relay
