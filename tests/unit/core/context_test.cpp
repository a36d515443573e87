#include "core/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async.hpp"
#include "core/duration.hpp"

namespace agent::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Waits (at most 5 s) until ctx has ended.
bool waitDone(const Context& ctx) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Subscription sub = ctx.onDone([&] {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  return cv.wait_for(lock, 5s, [&] { return done; });
}

template <typename Pred>
bool eventually(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

void expectCanceled(const Context& ctx) {
  ASSERT_TRUE(ctx.done());
  ASSERT_TRUE(ctx.err().has_value());
  EXPECT_EQ(ctx.err()->code(), Errc::kCancelled);
  EXPECT_EQ(ctx.err()->message(), "context canceled");
}

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::background();
  bg.cancel();  // no effect on the background context
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.err().has_value());
  EXPECT_FALSE(bg.deadline().has_value());
  EXPECT_FALSE(bg.remaining().has_value());
  EXPECT_EQ(bg.errOrCancelled().code(), Errc::kCancelled);
  bool ran = false;
  Subscription sub = bg.onDone([&] { ran = true; });
  EXPECT_FALSE(ran);
}

TEST(ContextTest, CancelPropagatesThroughADeepAndWideTree) {
  Context root = Context::background().withCancel();
  std::vector<Context> all;
  Context chain = root;
  for (int depth = 0; depth < 1000; ++depth) {
    chain = chain.withCancel();
    all.push_back(chain);
  }
  for (int i = 0; i < 100; ++i) {
    Context child = root.withCancel();
    all.push_back(child);
    for (int j = 0; j < 5; ++j) all.push_back(child.withTimeout(1h));
  }
  std::atomic<int> callbacks{0};
  std::vector<Subscription> subs;
  for (const auto& c : all) subs.push_back(c.onDone([&] { callbacks.fetch_add(1); }));
  for (const auto& c : all) ASSERT_FALSE(c.done());

  root.cancel();
  expectCanceled(root);
  for (const auto& c : all) expectCanceled(c);
  EXPECT_EQ(callbacks.load(), static_cast<int>(all.size()));
  root.cancel();  // idempotent: no second round of callbacks
  EXPECT_EQ(callbacks.load(), static_cast<int>(all.size()));
}

TEST(ContextTest, ChildCancelLeavesParentAndSiblingsRunning) {
  Context parent = Context::background().withCancel();
  Context a = parent.withCancel();
  Context b = parent.withCancel();
  Context a_kid = a.withCancel();
  a.cancel();
  expectCanceled(a);
  expectCanceled(a_kid);
  EXPECT_FALSE(parent.done());
  EXPECT_FALSE(b.done());
  // A child made from an ended context starts ended, with the parent's error.
  expectCanceled(a.withCancel());
  expectCanceled(a.withTimeout(1h));
}

TEST(ContextTest, DeadlineEndsWithDeadlineError) {
  Context parent = Context::background().withCancel();
  Context timed = parent.withTimeout(30ms);
  Context kid = timed.withCancel();
  ASSERT_TRUE(waitDone(kid));
  for (const auto& c : {timed, kid}) {
    ASSERT_TRUE(c.err().has_value());
    EXPECT_EQ(c.err()->code(), Errc::kDeadlineExceeded);
    EXPECT_EQ(c.err()->message(), "context deadline exceeded");
    EXPECT_EQ(c.errOrCancelled().code(), Errc::kDeadlineExceeded);
    EXPECT_EQ(c.remaining(), Context::Clock::duration::zero());
  }
  EXPECT_FALSE(parent.done());

  // A deadline already in the past ends the context at once.
  Context past = parent.withDeadline(Context::Clock::now() - 1s);
  ASSERT_TRUE(past.done());
  EXPECT_EQ(past.err()->code(), Errc::kDeadlineExceeded);

  // The first ending wins: a cancelled context keeps "canceled" after its deadline.
  Context cancelled_first = parent.withTimeout(20ms);
  cancelled_first.cancel();
  Context later = parent.withTimeout(20ms);
  ASSERT_TRUE(waitDone(later));
  expectCanceled(cancelled_first);
}

TEST(ContextTest, ChildKeepsTheEarlierOfTheTwoDeadlines) {
  const auto now = Context::Clock::now();
  Context parent = Context::background().withDeadline(now + 1h);
  Context later = parent.withDeadline(now + 2h);
  EXPECT_EQ(later.deadline(), now + 1h);
  Context earlier = parent.withDeadline(now + 30min);
  EXPECT_EQ(earlier.deadline(), now + 30min);
  EXPECT_EQ(parent.deadline(), now + 1h);
  EXPECT_EQ(parent.withCancel().deadline(), now + 1h);
  auto left = earlier.remaining();
  ASSERT_TRUE(left.has_value());
  EXPECT_GT(*left, 29min);
  EXPECT_LE(*left, 30min);
}

TEST(ContextTest, HugeTimeoutsSaturateInsteadOfOverflowing) {
  using Clock = Context::Clock;
  using std::chrono::duration_cast;
  // Time-outs whose sum with now leaves the clock's range (undefined behaviour if added
  // plainly). A job's maximum run time of 10^10 s arrives as the clamped whole seconds.
  const Clock::duration since_epoch = Clock::now().time_since_epoch();
  const std::vector<Clock::duration> huge = {
      Clock::duration::max(),
      Clock::duration::max() - since_epoch / 2,  // past the end once added to any later now
      duration_cast<Clock::duration>(
          duration_cast<std::chrono::seconds>(saturatingSeconds(10'000'000'000))),
      duration_cast<Clock::duration>(saturatingSeconds(std::numeric_limits<std::int64_t>::max())),
  };
  Context parent = Context::background().withCancel();
  for (const auto timeout : huge) {
    SCOPED_TRACE(timeout.count());
    Context ctx = parent.withTimeout(timeout);
    EXPECT_FALSE(ctx.done());
    EXPECT_EQ(ctx.deadline(), Clock::time_point::max());
    ASSERT_TRUE(ctx.remaining().has_value());
    EXPECT_GT(*ctx.remaining(), std::chrono::hours(24 * 365 * 100));
    // A shorter child deadline still ends it, and a cancel still reaches it.
    Context short_child = ctx.withTimeout(10ms);
    ASSERT_TRUE(waitDone(short_child));
    EXPECT_EQ(short_child.err()->code(), Errc::kDeadlineExceeded);
    EXPECT_FALSE(ctx.done());
  }
  Context never = parent.withDeadline(Clock::time_point::max());
  EXPECT_FALSE(never.done());
  parent.cancel();
  expectCanceled(never);

  // Hugely negative time-outs and the earliest deadline: ended at once, nothing left.
  for (const Context& ctx : {Context::background().withTimeout(Clock::duration::min()),
                             Context::background().withTimeout(duration_cast<Clock::duration>(
                                 saturatingSeconds(std::numeric_limits<std::int64_t>::min()))),
                             Context::background().withDeadline(Clock::time_point::min())}) {
    ASSERT_TRUE(ctx.done());
    EXPECT_EQ(ctx.err()->code(), Errc::kDeadlineExceeded);
    EXPECT_EQ(ctx.remaining(), Clock::duration::zero());
  }
}

TEST(ContextTest, OnDoneRunsOnceAndAtOnceWhenAlreadyEnded) {
  Context ctx = Context::background().withCancel();
  int count = 0;
  Subscription sub = ctx.onDone([&] { ++count; });
  EXPECT_EQ(count, 0);
  ctx.cancel();
  ctx.cancel();
  EXPECT_EQ(count, 1);

  // Already ended: runs before onDone returns, on this thread.
  const auto self = std::this_thread::get_id();
  std::thread::id ran_on;
  Subscription late = ctx.onDone([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, self);
}

TEST(ContextTest, ResettingOrDroppingASubscriptionUnregisters) {
  Context ctx = Context::background().withCancel();
  int reset_count = 0;
  int dropped_count = 0;
  int moved_count = 0;
  Subscription reset_sub = ctx.onDone([&] { ++reset_count; });
  reset_sub.reset();
  {
    Subscription dropped = ctx.onDone([&] { ++dropped_count; });
  }
  Subscription target;
  {
    Subscription source = ctx.onDone([&] { ++moved_count; });
    target = std::move(source);
  }  // the moved-from subscription is gone; the registration lives on in target
  ctx.cancel();
  EXPECT_EQ(reset_count, 0);
  EXPECT_EQ(dropped_count, 0);
  EXPECT_EQ(moved_count, 1);
  target.reset();  // after the end: harmless
}

TEST(ContextTest, ResetWaitsForACallbackRunningOnAnotherThread) {
  Context ctx = Context::background().withCancel();
  std::promise<void> entered;
  std::promise<void> release;
  std::atomic<bool> finished{false};
  auto sub = std::make_unique<Subscription>(ctx.onDone([&] {
    entered.set_value();
    release.get_future().wait_for(5s);
    finished.store(true);
  }));
  std::thread canceller([&] { ctx.cancel(); });
  ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
  // The callback is running; reset() on another thread must not return before it is done,
  // or the resetting side could free what the callback still uses.
  std::atomic<bool> finished_when_reset_returned{false};
  std::thread resetter([&] {
    sub->reset();
    finished_when_reset_returned.store(finished.load());
  });
  std::this_thread::sleep_for(50ms);  // gives reset() time to reach its wait
  release.set_value();
  resetter.join();
  canceller.join();
  EXPECT_TRUE(finished_when_reset_returned.load());

  // Resetting from inside the callback itself does not wait for itself.
  Context other = Context::background().withCancel();
  Subscription self;
  bool ran = false;
  self = other.onDone([&] {
    self.reset();
    ran = true;
  });
  other.cancel();
  EXPECT_TRUE(ran);
}

TEST(ContextTest, ConcurrentCreateCancelAndSubscribe) {
  constexpr int kThreads = 8;
  constexpr int kIterations = 400;
  struct Entry {
    Context ctx;
    Subscription sub;
    std::unique_ptr<std::atomic<int>> fired = std::make_unique<std::atomic<int>>(0);
    bool unsubscribed = false;
  };
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    Context root = Context::background().withCancel();
    std::atomic<bool> go{false};
    std::vector<std::vector<Entry>> entries(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 rng(static_cast<unsigned>(t * 7919 + round));
        auto& mine = entries[static_cast<std::size_t>(t)];
        mine.reserve(kIterations);
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < kIterations; ++i) {
          // Parents are the root or an earlier context of this thread (trees several deep).
          const Context base =
              mine.empty() || rng() % 2 == 0 ? root : mine[rng() % mine.size()].ctx;
          Entry e;
          e.ctx = rng() % 4 == 0 ? base.withTimeout(std::chrono::microseconds(rng() % 2000))
                                 : base.withCancel();
          std::atomic<int>* counter = e.fired.get();
          e.sub = e.ctx.onDone([counter] { counter->fetch_add(1); });
          if (rng() % 5 == 0) e.ctx.cancel();
          if (rng() % 7 == 0) {
            e.sub.reset();  // races with a cancel from another thread
            e.unsubscribed = true;
          }
          mine.push_back(std::move(e));
          if (t == 0 && i == kIterations / 2) root.cancel();
        }
      });
    }
    go.store(true);
    for (auto& th : threads) th.join();
    expectCanceled(root);
    for (const auto& list : entries) {
      for (const auto& e : list) {
        ASSERT_TRUE(e.ctx.done());
        if (e.unsubscribed) {
          EXPECT_LE(e.fired->load(), 1);
        } else {
          // Exactly once, whoever ended it. The deadline thread may still be finishing a
          // callback for a context it ended just before the root was cancelled.
          EXPECT_TRUE(eventually([&] { return e.fired->load() == 1; }));
          EXPECT_EQ(e.fired->load(), 1);
        }
      }
    }
  }
}

TEST(ContextTest, SleepCompletesOrStopsOnCancel) {
  EXPECT_TRUE(runBlocking(Context::background().sleep(5ms)));

  Context ended = Context::background().withCancel();
  ended.cancel();
  EXPECT_FALSE(runBlocking(ended.sleep(1h)));

  // Cancelled from another thread, before or during the sleep: either way it stops early.
  Context ctx = Context::background().withCancel();
  std::thread canceller([ctx] { ctx.cancel(); });
  const auto start = std::chrono::steady_clock::now();
  const bool full = runBlocking(ctx.sleep(1h));
  canceller.join();
  EXPECT_FALSE(full);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // A deadline stops it too.
  EXPECT_FALSE(runBlocking(Context::background().withTimeout(20ms).sleep(1h)));
}

asio::awaitable<void> sleepAndCount(Context ctx, std::atomic<int>* stopped_early) {
  const bool full = co_await ctx.sleep(1h);
  if (!full) stopped_early->fetch_add(1);
}

TEST(ContextTest, SleepOnAMultiThreadedExecutorWithoutStrand) {
  // Loops may be spawned straight on the io_context; cancelling them from a third thread
  // must neither race nor leave a sleeper behind.
  for (int round = 0; round < 20; ++round) {
    asio::io_context io;
    Context ctx = Context::background().withCancel();
    std::atomic<int> stopped_early{0};
    constexpr int kSleepers = 16;
    for (int i = 0; i < kSleepers; ++i) {
      asio::co_spawn(io, sleepAndCount(ctx, &stopped_early), asio::detached);
    }
    std::thread t1([&] { io.run(); });
    std::thread t2([&] { io.run(); });
    ctx.cancel();
    t1.join();  // io.run() returns only once every sleeper has finished
    t2.join();
    EXPECT_EQ(stopped_early.load(), kSleepers);
  }
}

asio::awaitable<void> cancelSoon(Context ctx) {
  // Yield once so that the sleeper is suspended in its wait first.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  ctx.cancel();
}

asio::awaitable<bool> sleepWhileCancelled(Context ctx) {
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, cancelSoon(ctx), asio::detached);
  co_return co_await ctx.sleep(1h);
}

TEST(ContextTest, SleepEndsWhenCancelledDuringTheWait) {
  Context ctx = Context::background().withCancel();
  EXPECT_FALSE(runBlocking(sleepWhileCancelled(ctx)));
}

asio::awaitable<boost::system::error_code> waitTimerWithBridge(Context ctx) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, 1h);
  CancelBridge bridge(ctx, ex);
  auto [ec] = co_await timer.async_wait(
      asio::bind_cancellation_slot(bridge.slot(), asio::as_tuple(asio::use_awaitable)));
  co_return ec;
}

TEST(ContextTest, CancelBridgeAbortsAPendingTimer) {
  // Single-threaded: cancelled by another coroutine on the same executor.
  {
    asio::io_context io;
    Context ctx = Context::background().withCancel();
    std::optional<boost::system::error_code> result;
    asio::co_spawn(io, waitTimerWithBridge(ctx),
                   [&](std::exception_ptr, boost::system::error_code ec) { result = ec; });
    asio::co_spawn(io, cancelSoon(ctx), asio::detached);
    io.run();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, asio::error::operation_aborted);
  }
  // Two io threads, the waiter on a strand, cancelled from a plain thread.
  {
    asio::io_context io;
    auto strand = asio::make_strand(io);
    Context ctx = Context::background().withCancel();
    std::promise<boost::system::error_code> result;
    asio::co_spawn(strand, waitTimerWithBridge(ctx),
                   [&](std::exception_ptr, boost::system::error_code ec) { result.set_value(ec); });
    std::thread t1([&] { io.run(); });
    std::thread t2([&] { io.run(); });
    ctx.cancel();
    auto fut = result.get_future();
    ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(fut.get(), asio::error::operation_aborted);
    t1.join();
    t2.join();
  }
}

asio::awaitable<boost::system::error_code> bridgeOutlivedByContext(Context ctx) {
  auto ex = co_await asio::this_coro::executor;
  { CancelBridge bridge(ctx, ex); }  // gone before the context ends
  ctx.cancel();
  asio::steady_timer timer(ex, 1ms);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

TEST(ContextTest, DestroyedBridgeIgnoresALaterCancel) {
  Context ctx = Context::background().withCancel();
  EXPECT_FALSE(runBlocking(bridgeOutlivedByContext(ctx)));
}

}  // namespace
}  // namespace agent::core
