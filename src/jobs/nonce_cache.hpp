#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/error.hpp"

namespace agent::jobs {

// Most nonces remembered at once; a full cache refuses new jobs until entries expire.
inline constexpr std::size_t kNonceCacheCapacity = 65536;

// Current Unix time in whole seconds (system clock).
std::int64_t unixNowSeconds();

// Used job nonces with their expiry (Unix seconds), in memory only. Thread-safe: every call
// takes the cache's mutex. The injected clock is also the "now" of signature verification.
class NonceCache {
 public:
  using Clock = std::function<std::int64_t()>;

  explicit NonceCache(Clock clock = unixNowSeconds, std::size_t capacity = kNonceCacheCapacity);

  // Current Unix time according to the cache's clock.
  [[nodiscard]] std::int64_t now() const;

  // Drops every entry that expired before now, then records `nonce` until `expires`.
  // Fails with "job signature replayed" when the nonce is still remembered and with
  // "job signature replay cache full" when the capacity is reached.
  [[nodiscard]] core::Result<void> claim(std::string_view nonce, std::int64_t expires);

  [[nodiscard]] std::size_t size() const;

 private:
  Clock clock_;
  std::size_t capacity_;
  mutable std::mutex mutex_;
  // nonce -> its position in by_expiry_, which keeps the sweep proportional to what it removes.
  std::multimap<std::int64_t, std::string> by_expiry_;
  std::unordered_map<std::string, std::multimap<std::int64_t, std::string>::iterator> entries_;
};

// The process-wide cache (system clock), shared by every verification that is not given one.
NonceCache& processNonceCache();

}  // namespace agent::jobs
