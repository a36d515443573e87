#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "core/error.hpp"

namespace agent::core {

namespace detail {
struct ContextState;
}

// Registration of a done-callback; destroying it unregisters the callback. Reset/destruction
// waits for a run of the callback in progress on another thread, so never hold a lock there
// that the callback takes.
class Subscription {
 public:
  Subscription() = default;
  Subscription(std::weak_ptr<detail::ContextState> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}
  Subscription(Subscription&& other) noexcept { *this = std::move(other); }
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { reset(); }
  void reset();

 private:
  std::weak_ptr<detail::ContextState> state_;
  std::uint64_t id_ = 0;
};

// A cancellable context with an optional deadline, shared by value.
//
// Contexts form a tree: cancelling a context, or reaching its deadline, ends it and all its
// children. Every method is thread-safe. A default-constructed Context is the background
// context: it never ends.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  Context();
  static Context background() { return Context(); }

  [[nodiscard]] Context withCancel() const;
  // A child ending at now + timeout. A time-out too large for the clock saturates: the
  // deadline becomes Clock::time_point::max(), which never arrives.
  [[nodiscard]] Context withTimeout(Clock::duration timeout) const;
  // A child ending at the deadline (or at the parent's, when earlier). A deadline of
  // Clock::time_point::max() never arrives and costs no timer.
  [[nodiscard]] Context withDeadline(Clock::time_point deadline) const;

  // Ends this context (and its children) with the "context canceled" error. Idempotent.
  void cancel() const;
  [[nodiscard]] bool done() const;
  // Empty while running; kCancelled "context canceled" or kDeadlineExceeded
  // "context deadline exceeded" once ended.
  [[nodiscard]] std::optional<Error> err() const;
  // The error to return when an operation stopped because the context ended
  // (err(), or kCancelled when called early).
  [[nodiscard]] Error errOrCancelled() const;
  [[nodiscard]] std::optional<Clock::time_point> deadline() const;
  // Time left until the deadline (nullopt without deadline; zero once passed).
  [[nodiscard]] std::optional<Clock::duration> remaining() const;

  // Runs fn exactly once when the context ends: at once on this thread when it has already
  // ended, otherwise on the thread that ends it. fn must be short and must not block;
  // post to an executor for real work.
  [[nodiscard]] Subscription onDone(std::function<void()> fn) const;

  // Sleeps on the calling coroutine's executor. Returns true when the full duration passed,
  // false when the context ended first (at once when it had already ended).
  [[nodiscard]] boost::asio::awaitable<bool> sleep(Clock::duration d) const;

 private:
  explicit Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ContextState> state_;
};

// Bridges a Context to Asio per-operation cancellation: when the context ends, a terminal
// cancellation is emitted on the given executor (which must be the executor, normally a
// strand, that runs the operation). One bridge serves one pending operation at a time:
//
//   CancelBridge bridge(ctx, co_await asio::this_coro::executor);
//   auto [ec, n] = co_await sock.async_read_some(buf,
//       asio::bind_cancellation_slot(bridge.slot(), asio::as_tuple(asio::use_awaitable)));
class CancelBridge {
 public:
  CancelBridge(const Context& ctx, boost::asio::any_io_executor executor);
  ~CancelBridge();
  CancelBridge(const CancelBridge&) = delete;
  CancelBridge& operator=(const CancelBridge&) = delete;

  boost::asio::cancellation_slot slot();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  Subscription sub_;
};

}  // namespace agent::core
