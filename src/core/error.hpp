#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace agent::core {

// Codes that callers test. Texts are for people and the platform; code decides on codes only.
enum class Errc {
  kUnknown = 1,
  kCancelled,         // the context was cancelled
  kDeadlineExceeded,  // the context's deadline or an operation time-out passed
  kNotFound,
  kConflict,
  kInvalidArgument,      // bad input from outside (files, network, flags)
  kRejectedCredentials,  // the platform refused our key (401)
  kUnsupportedPlatform,
  kIo,          // file system or socket failure
  kProtocol,    // a peer spoke something we cannot use
  kHttpStatus,  // an HTTP answer with status >= 400
  kTooLarge,    // a size limit was passed
  kPermission,
  kNotPaused,  // an unpause of a container that is not paused
};

std::string_view errcName(Errc code);

// An error value: a code plus the message chain ("verb object: cause").
class Error {
 public:
  Error() = default;
  Error(Errc code, std::string message) : code_(code), message_(std::move(message)) {}

  [[nodiscard]] Errc code() const { return code_; }
  [[nodiscard]] const std::string& message() const { return message_; }

  // Returns a copy whose message is "<context>: <message>"; the code is kept.
  [[nodiscard]] Error wrap(std::string_view context) const {
    return Error(code_, fmt::format("{}: {}", context, message_));
  }

  bool operator==(const Error&) const = default;

 private:
  Errc code_ = Errc::kUnknown;
  std::string message_;
};

template <typename T>
using Result = tl::expected<T, Error>;

// Result<void> success value: `return ok();`
inline Result<void> ok() { return {}; }

inline tl::unexpected<Error> fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
inline tl::unexpected<Error> fail(Errc code, std::string message) {
  return tl::unexpected<Error>(Error(code, std::move(message)));
}
template <typename... Args>
tl::unexpected<Error> failf(Errc code, fmt::format_string<Args...> f, Args&&... args) {
  return tl::unexpected<Error>(Error(code, fmt::format(f, std::forward<Args>(args)...)));
}

}  // namespace agent::core

// Always-on invariant check for broken internal invariants (never for outside data).
#define AGENT_CHECK(cond)                                                       \
  do {                                                                          \
    if (!(cond)) ::agent::core::detail::checkFailed(#cond, __FILE__, __LINE__); \
  } while (0)
#ifdef NDEBUG
#define AGENT_DCHECK(cond) \
  do {                     \
  } while (0)
#else
#define AGENT_DCHECK(cond) AGENT_CHECK(cond)
#endif

namespace agent::core::detail {
[[noreturn]] void checkFailed(const char* expr, const char* file, int line);
}
