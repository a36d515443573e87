#pragma once

// Waiting for a loopback HTTP service to answer: the terminal inside a container (through the
// exec relay) and the relay itself are checked this way.

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/error.hpp"

namespace agent::terminal {

struct LocalHttpTimings {
  std::chrono::milliseconds attempt{std::chrono::seconds(2)};  // one GET
  std::chrono::milliseconds interval{800};                     // between attempts
};

// Polls `address` ("127.0.0.1:7681/"; "http://" is put in front unless it starts with "http")
// with GETs until one answers with a status from 1 to 499 (a 404 counts: the service is up).
// Attempts start every `interval` until `max_wait` has passed. Errors: the context's error when
// it ends; otherwise the last attempt's failure ("HTTP 502" for a status of 500 or more, the
// transport error as it is), or kDeadlineExceeded "timeout" when no attempt was made.
[[nodiscard]] boost::asio::awaitable<core::Result<void>> waitLocalHttp(
    core::Context ctx, std::string address, std::chrono::milliseconds max_wait,
    LocalHttpTimings timings = {});

}  // namespace agent::terminal
