/*
 * Remembers each claimed nonce until it expires and refuses a second claim meanwhile, using a map
 * ordered by expiry for the sweep and a hash map for the lookup, both changed together under one
 * mutex.
 */
#include "jobs/nonce_cache.hpp"

#include <chrono>
#include <utility>

namespace agent::jobs {

std::int64_t unixNowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

NonceCache::NonceCache(Clock clock, std::size_t capacity)
    : clock_(std::move(clock)), capacity_(capacity) {}

std::int64_t NonceCache::now() const { return clock_(); }

core::Result<void> NonceCache::claim(std::string_view nonce, std::int64_t expires) {
  const std::int64_t now_s = clock_();
  std::lock_guard lock(mutex_);
  // The comparison is strict: an entry with expires 100 is still remembered at 100 and goes at the
  // first claim from 101 on.
  while (!by_expiry_.empty() && by_expiry_.begin()->first < now_s) {
    entries_.erase(by_expiry_.begin()->second);
    by_expiry_.erase(by_expiry_.begin());
  }
  std::string key(nonce);
  if (entries_.find(key) != entries_.end()) {
    return core::fail(core::Errc::kPermission, "job signature replayed");
  }
  // Refusing rather than evicting keeps every unexpired nonce remembered.
  if (entries_.size() >= capacity_) {
    return core::fail(core::Errc::kTooLarge, "job signature replay cache full");
  }
  auto position = by_expiry_.emplace(expires, key);
  entries_.emplace(std::move(key), position);
  return core::ok();
}

std::size_t NonceCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

NonceCache& processNonceCache() {
  // Never destroyed: verification may still run on worker threads during process exit.
  static auto* cache = new NonceCache();
  return *cache;
}

}  // namespace agent::jobs
