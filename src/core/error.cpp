/*
 * Turns error codes into fixed names and ends the process when an invariant check fails.
 */
#include "core/error.hpp"

#include <cstdio>
#include <cstdlib>

namespace agent::core {

// The views point at string literals, so they stay valid for the whole run. The switch has no
// default, which lets compilers warn about an unhandled enumerator; a value outside the enum falls
// through to the final "unknown".
std::string_view errcName(Errc code) {
  switch (code) {
    case Errc::kUnknown:
      return "unknown";
    case Errc::kCancelled:
      return "cancelled";
    case Errc::kDeadlineExceeded:
      return "deadline exceeded";
    case Errc::kNotFound:
      return "not found";
    case Errc::kConflict:
      return "conflict";
    case Errc::kInvalidArgument:
      return "invalid argument";
    case Errc::kRejectedCredentials:
      return "rejected credentials";
    case Errc::kUnsupportedPlatform:
      return "unsupported platform";
    case Errc::kIo:
      return "io";
    case Errc::kProtocol:
      return "protocol";
    case Errc::kHttpStatus:
      return "http status";
    case Errc::kTooLarge:
      return "too large";
    case Errc::kPermission:
      return "permission";
    case Errc::kNotPaused:
      return "not paused";
  }
  return "unknown";
}

namespace detail {
void checkFailed(const char* expr, const char* file, int line) {
  std::fprintf(stderr, "AGENT_CHECK failed: %s at %s:%d\n", expr, file, line);
  // abort() need not flush stdio streams, so the message is pushed out first.
  std::fflush(stderr);
  std::abort();
}
}  // namespace detail

}  // namespace agent::core
