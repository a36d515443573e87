#include "docker/executor_lock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace agent::docker {

namespace asio = boost::asio;

// The mutex is a thread-safe channel with room for one message: taking the mutex sends the
// message (and waits while the slot is full), releasing it takes the message out, which lets
// the longest-waiting sender in. The channel needs an execution context of its own only for
// bookkeeping; completions run on each waiter's executor, so this context is never run.
struct AsyncMutex::Impl {
  asio::io_context bookkeeping;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> slot{bookkeeping, 1};
};

AsyncMutex::AsyncMutex() : impl_(std::make_unique<Impl>()) {}

AsyncMutex::~AsyncMutex() = default;

namespace {

using Slot = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The wait itself, on a strand of its own: the send's cancellation slot is filled on that
// strand and the bridge emits on it, so a cancellation from any thread cannot race with the
// wait being set up even when the caller's executor runs on several threads.
asio::awaitable<bool> waitOnStrand(Slot* slot, core::Context ctx) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  core::CancelBridge bridge(ctx, executor);
  auto token = asio::bind_cancellation_slot(bridge.slot(), asio::as_tuple(asio::use_awaitable));
  auto [ec] = co_await slot->async_send(boost::system::error_code{}, token);
  co_return !ec;
}

}  // namespace

asio::awaitable<core::Result<AsyncMutex::Guard>> AsyncMutex::lock(core::Context ctx) {
  if (ctx.done()) co_return core::fail(ctx.errOrCancelled());
  if (impl_->slot.try_send(boost::system::error_code{})) co_return Guard(this);
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  const bool taken = co_await asio::co_spawn(asio::make_strand(executor),
                                             waitOnStrand(&impl_->slot, ctx), asio::use_awaitable);
  if (!taken) co_return core::fail(ctx.errOrCancelled());
  co_return Guard(this);
}

AsyncMutex::Guard AsyncMutex::tryLock() {
  if (impl_->slot.try_send(boost::system::error_code{})) return Guard(this);
  return Guard();
}

void AsyncMutex::unlock() {
  (void)impl_->slot.try_receive([](boost::system::error_code) {});
}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    mu_ = other.mu_;
    other.mu_ = nullptr;
  }
  return *this;
}

void AsyncMutex::Guard::unlock() {
  if (mu_ == nullptr) return;
  AsyncMutex* mu = mu_;
  mu_ = nullptr;
  mu->unlock();
}

}  // namespace agent::docker
