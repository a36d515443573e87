#include "core/async.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <string>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace agent::core {
namespace {

namespace asio = boost::asio;
namespace execution = boost::asio::execution;

// What the probe executor below saw.
struct WorkProbe {
  std::atomic<int> tracked{0};           // tracked copies of the executor alive
  std::atomic<int> posts_from_other{0};  // execute() calls from a thread but the io thread
  std::atomic<int> tracked_at_post{-1};  // `tracked` during the last such call
  std::thread::id io_thread;
};

// An io_context executor that counts its tracked copies (each of which also holds work on the
// io_context) and records that count whenever another thread hands it a function.
template <bool Tracked>
class ProbeExecutor {
 public:
  ProbeExecutor(asio::io_context::executor_type inner, WorkProbe* probe) noexcept
      : inner_(inner), probe_(probe) {
    if constexpr (Tracked) {
      ++probe_->tracked;
      work_ = asio::prefer(inner_, execution::outstanding_work.tracked);  // keeps io running
    }
  }
  ProbeExecutor(const ProbeExecutor& other) noexcept : ProbeExecutor(other.inner_, other.probe_) {}
  ProbeExecutor& operator=(const ProbeExecutor& other) noexcept {
    inner_ = other.inner_;
    probe_ = other.probe_;  // a counted copy stays counted: same Tracked on both sides
    return *this;
  }
  ~ProbeExecutor() {
    if constexpr (Tracked) --probe_->tracked;
  }

  asio::execution_context& query(execution::context_t) const noexcept { return inner_.context(); }
  static constexpr execution::blocking_t query(execution::blocking_t) noexcept {
    return execution::blocking.never;
  }
  ProbeExecutor require(execution::blocking_t::never_t) const noexcept { return *this; }
  ProbeExecutor<true> prefer(execution::outstanding_work_t::tracked_t) const noexcept {
    return {inner_, probe_};
  }
  ProbeExecutor<false> prefer(execution::outstanding_work_t::untracked_t) const noexcept {
    return {inner_, probe_};
  }

  template <typename F>
  void execute(F&& f) const {
    if (std::this_thread::get_id() != probe_->io_thread) {
      probe_->tracked_at_post = probe_->tracked.load();
      ++probe_->posts_from_other;
    }
    asio::post(inner_, std::forward<F>(f));
  }

  friend bool operator==(const ProbeExecutor& a, const ProbeExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.probe_ == b.probe_;
  }
  friend bool operator!=(const ProbeExecutor& a, const ProbeExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  template <bool>
  friend class ProbeExecutor;
  asio::io_context::executor_type inner_;
  WorkProbe* probe_;
  asio::any_io_executor work_;  // a tracked executor of the io_context while Tracked
};

struct Threads {
  std::thread::id ran_on;
  std::thread::id resumed_on;
};

asio::awaitable<std::string> offloadAndNote(asio::thread_pool* pool, Threads* seen) {
  std::string r = co_await offload(*pool, [seen] {
    seen->ran_on = std::this_thread::get_id();
    return std::string("from the pool");
  });
  seen->resumed_on = std::this_thread::get_id();
  co_return r;
}

TEST(Offload, RunsOnThePoolAndResumesOnTheCallersThreadWithTheResult) {
  asio::thread_pool pool(1);
  Threads seen;
  EXPECT_EQ(runBlocking(offloadAndNote(&pool, &seen)), "from the pool");
  EXPECT_NE(seen.ran_on, std::this_thread::get_id());
  EXPECT_EQ(seen.resumed_on, std::this_thread::get_id());
  pool.join();
}

// Tracked-work counts seen by offloadAndCount.
struct Counts {
  int before = -1;  // in the coroutine before offloading
  int during = -1;  // inside the offloaded function
};

asio::awaitable<int> offloadAndCount(asio::thread_pool* pool, WorkProbe* probe, Counts* counts) {
  counts->before = probe->tracked.load();
  int v = co_await offload(*pool, [probe, counts] {
    counts->during = probe->tracked.load();
    return 42;
  });
  co_return v;
}

// The caller's context must count the operation as outstanding work until the pool thread
// has finished posting the completion; otherwise a private io_context can run out of work,
// return from run() and be destroyed while the pool thread is still inside post().
TEST(Offload, CallersContextCountsTheWorkUntilTheCompletionIsPosted) {
  asio::thread_pool pool(1);
  asio::io_context io;
  WorkProbe probe;
  probe.io_thread = std::this_thread::get_id();
  asio::any_io_executor ex = ProbeExecutor<false>(io.get_executor(), &probe);

  Counts counts;
  int result = 0;
  bool finished = false;
  std::string failure = "never completed";
  asio::co_spawn(ex, offloadAndCount(&pool, &probe, &counts), [&](std::exception_ptr e, int v) {
    finished = !e;
    failure.clear();
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& err) {
        failure = err.what();
      }
    }
    result = v;
  });
  io.run();
  pool.join();

  ASSERT_TRUE(finished) << failure;
  EXPECT_EQ(result, 42);
  EXPECT_EQ(probe.posts_from_other.load(), 1);
  EXPECT_EQ(counts.during, counts.before + 1);
  EXPECT_EQ(probe.tracked_at_post.load(), counts.before + 1);
  EXPECT_EQ(probe.tracked.load(), 0);  // nothing keeps the context busy afterwards
}

// Many short private contexts in a row, the pattern of synchronous edges and tests; under
// ThreadSanitizer this shows a context destroyed while the pool still posts to it.
TEST(Offload, BackToBackPrivateContextsOutliveThePoolsPost) {
  asio::thread_pool pool(2);
  int sum = 0;
  for (int i = 0; i < 500; ++i) {
    sum += runBlocking(offload(pool, [i] { return i % 3; }));
  }
  int expected = 0;
  for (int i = 0; i < 500; ++i) expected += i % 3;
  EXPECT_EQ(sum, expected);
  pool.join();
}

}  // namespace
}  // namespace agent::core
