#pragma once

// A mutex for coroutines: waiting for it suspends the coroutine instead of blocking its thread,
// so it may be held across co_await (a std::mutex must never be). The executor's GPU allocation
// lock is one: it is held from GPU allocation through container creation to registration.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/error.hpp"

namespace agent::docker {

class AsyncMutex {
 public:
  class Guard;

  AsyncMutex();
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits until the mutex is free and takes it; waiters are served in arrival order. When ctx
  // ends first the wait is abandoned and the context's error is returned (the mutex is not
  // taken). The calling coroutine is resumed on its own executor. Not recursive: a coroutine
  // that already holds the guard and locks again waits forever.
  [[nodiscard]] boost::asio::awaitable<core::Result<Guard>> lock(core::Context ctx);

  // Takes the mutex when it is free at once; an empty guard otherwise.
  [[nodiscard]] Guard tryLock();

 private:
  void unlock();

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Ownership of a locked AsyncMutex; releases it when destroyed or on unlock(). Movable, so it
// can be returned and handed on; the mutex must outlive it.
class AsyncMutex::Guard {
 public:
  Guard() = default;
  Guard(Guard&& other) noexcept : mu_(other.mu_) { other.mu_ = nullptr; }
  Guard& operator=(Guard&& other) noexcept;
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard() { unlock(); }

  [[nodiscard]] bool owns() const { return mu_ != nullptr; }
  explicit operator bool() const { return owns(); }
  // Releases the mutex early; later calls do nothing.
  void unlock();

 private:
  friend class AsyncMutex;
  explicit Guard(AsyncMutex* mu) : mu_(mu) {}
  AsyncMutex* mu_ = nullptr;
};

}  // namespace agent::docker
