#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace agent::core {

// Runs one awaitable to completion on a private io_context on the calling thread and returns
// its value. For tests, tools and the few synchronous edges; never call from an io thread.
template <typename T>
T runBlocking(boost::asio::awaitable<T> aw) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
    if (e)
      failure = e;
    else
      out.emplace(std::move(v));
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

inline void runBlocking(boost::asio::awaitable<void> aw) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace agent::core

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace agent::core {

namespace detail {

// Initiation of offload(): runs the function on the pool, then completes on the caller's
// executor. A named type, not a lambda, so no temporary with a destructor lives inside the
// co_await expression (g++ 12 destroys such temporaries twice).
//
// The caller's execution context counts the operation as outstanding work from initiation
// until the pool thread has returned from posting the completion. Without it a private
// io_context (runBlocking) could run the completion, run out of work and be destroyed while
// the pool thread is still inside post() touching its scheduler.
template <typename R>
struct OffloadInitiation {
  boost::asio::thread_pool* pool;
  boost::asio::any_io_executor caller;

  template <typename Handler, typename F>
  void operator()(Handler&& handler, F&& f) const {
    boost::asio::post(*pool, [h = std::forward<Handler>(handler), fn = std::forward<F>(f),
                              work = boost::asio::make_work_guard(caller)]() mutable {
      R r = fn();
      boost::asio::post(work.get_executor(), [h = std::move(h), r = std::move(r)]() mutable {
        std::move(h)(std::move(r));
      });
      work.reset();  // last touch of the caller's context from this thread
    });
  }
};

}  // namespace detail

// Runs fn() on the blocking-work pool and resumes the caller on its own executor with the
// result. For child processes, file hashing and other blocking calls; fn must not throw.
template <typename F>
auto offload(boost::asio::thread_pool& pool, F fn)
    -> boost::asio::awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  boost::asio::any_io_executor caller = co_await boost::asio::this_coro::executor;
  detail::OffloadInitiation<R> init{&pool, caller};
  auto op = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(R)>(
      init, boost::asio::use_awaitable, std::move(fn));
  R result = co_await std::move(op);
  co_return result;
}

}  // namespace agent::core
