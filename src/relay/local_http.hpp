#pragma once

// One HTTP/1.1 request to a checked loopback relay target, with the response body read
// piece by piece. Both relay paths use it: the long poll reads up to its size limit, the
// platform dialer sends each piece to the platform before reading the next, so a slow
// platform slows the local read instead of growing memory.
//
// Each request opens its own connection ("Connection: close"), follows no redirect (a 3xx
// answer is returned as it is), and connects only to the target's host literal and port.

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/http_types.hpp"
#include "netpolicy/relay_target.hpp"

namespace agent::relay {

struct LocalLimits {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(2)};
  // From the request written to the answer's headers (zero: none).
  std::chrono::milliseconds header_timeout{std::chrono::seconds(8)};
  // The whole request, body read included (zero: none).
  std::chrono::milliseconds total_timeout{std::chrono::seconds(25)};

  bool operator==(const LocalLimits&) const = default;
};

// True for the long-running media requests (speech synthesis, image generation and edits),
// recognised by their lower-cased path.
bool isLongMediaPath(std::string_view path);

// Limits of a long-poll relay job: media requests get max(180 s, timeout) overall and 180 s
// for the headers; others `timeout` (25 s when not positive) and 8 s for the headers, or the
// overall limit when that is shorter. The connect limit is 2 s.
LocalLimits longPollLimits(std::string_view path, std::chrono::milliseconds timeout);
// Limits of a dialer stream: media requests 180 s overall and for the headers; others 25 s
// overall and 8 s for the headers. The connect limit is 2 s.
LocalLimits dialerLimits(std::string_view path);

struct LocalRequest {
  std::string method = "GET";     // must be an RFC 9110 token
  netpolicy::RelayTarget target;  // already checked; `path` is the request target
  core::HttpHeaders headers;      // already filtered (relayRequestHeaders)
  std::string body;
  // Ask for gzip and decode a gzip answer (dropping Content-Encoding and Content-Length) when
  // the caller sent no Accept-Encoding or Range and the method is not HEAD.
  bool transparent_gzip = true;
};

// An answer whose body is still to be read. Use it on the executor (strand) of the
// coroutine that opened it; destroying it closes the connection.
class LocalResponse {
 public:
  struct State;
  explicit LocalResponse(std::shared_ptr<State> state);
  ~LocalResponse();
  LocalResponse(const LocalResponse&) = delete;
  LocalResponse& operator=(const LocalResponse&) = delete;

  [[nodiscard]] int status() const;
  // In received order, one entry per header line.
  [[nodiscard]] const core::HttpHeaders& headers() const;

  // Reads the next piece of the (decoded) body into `out`: the number of bytes, at least 1,
  // or 0 at the end of the body. Errors carry only the cause ("context canceled", "timeout",
  // the socket's or the gzip decoder's message); callers put their own prefix in front.
  [[nodiscard]] boost::asio::awaitable<core::Result<std::size_t>> read(std::span<char> out);

 private:
  std::shared_ptr<State> state_;
};

// Connects, sends the request and reads the answer's headers (interim 1xx answers skipped).
// The context ends the request at any point, body reads included; so do the limits.
// Errors: the context's error when it ended; Errc::kDeadlineExceeded "<METHOD> <url>: ..."
// for a limit; Errc::kIo for connection failures ("<METHOD> <url>: connect 127.0.0.1:8000:
// Connection refused"); Errc::kProtocol for malformed answers; Errc::kInvalidArgument for a
// method that is not a token.
[[nodiscard]] boost::asio::awaitable<core::Result<std::unique_ptr<LocalResponse>>> openLocal(
    core::Context ctx, LocalRequest request, LocalLimits limits);

}  // namespace agent::relay
