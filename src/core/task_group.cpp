/*
 * Starts coroutines on an executor, counts those still running, and separately hands out a limited
 * number of slots. Both counts live in one shared state, which completion handlers and restart
 * loops hold too, so a task can finish after the group object is gone. A slot instead points back
 * at the group, so the group must outlive it. The limit applies to slots alone; spawning never
 * checks it. The idle waits poll until both counts are zero or the time is up.
 */
#include "core/task_group.hpp"

#include <exception>
#include <optional>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace agent::core {

using namespace std::chrono_literals;

struct TaskGroup::State {
  std::atomic<std::size_t> running{0};
  std::atomic<std::size_t> slots{0};
  std::string group;
  log::Logger logger;
};

namespace {

constexpr auto kIdlePoll = 5ms;

// Needs a non-null pointer, since rethrowing a null one is undefined; both callers test first.
std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

// One run of a loop, with any exception turned into a text.
asio::awaitable<std::optional<std::string>> runOnce(TaskGroup::TaskFactory make) {
  std::exception_ptr failure;
  try {
    co_await make();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return describe(failure);
  co_return std::nullopt;
}

// The whole loop counts as one running task, backoff sleeps included. The factory is called anew
// for each round because an awaitable can be awaited only once.
asio::awaitable<void> loopTask(std::shared_ptr<TaskGroup::State> state, std::string name,
                               Context ctx, TaskGroup::TaskFactory make,
                               std::chrono::nanoseconds backoff) {
  while (!ctx.done()) {
    std::optional<std::string> failure = co_await runOnce(make);
    // A loop that returns has ended by design (its context ended, or it is switched off).
    if (!failure || ctx.done()) break;
    state->logger.error("task failed, restarting", {{log::keys::kTask, state->group + "/" + name},
                                                    {log::keys::kError, *failure},
                                                    {log::keys::kBackoff, backoff}});
    // A false result means the sleep did not complete, and the loop ends without another run.
    bool slept = co_await ctx.sleep(std::chrono::duration_cast<Context::Clock::duration>(backoff));
    if (!slept) break;
  }
}

}  // namespace

TaskGroup::Slot& TaskGroup::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    // Gives back the slot held so far; overwriting the pointer first would leave that slot counted
    // forever.
    release();
    group_ = std::exchange(other.group_, nullptr);
  }
  return *this;
}

void TaskGroup::Slot::release() {
  // The pointer is cleared before leaving, so a second release does nothing and the count drops
  // once per slot.
  if (group_) std::exchange(group_, nullptr)->leave();
}

TaskGroup::TaskGroup(asio::any_io_executor executor, std::string name, std::size_t limit,
                     log::Logger logger)
    : executor_(std::move(executor)),
      name_(std::move(name)),
      limit_(limit),
      logger_(std::move(logger)),
      state_(std::make_shared<State>()) {
  state_->group = name_;
  state_->logger = logger_;
}

TaskGroup::~TaskGroup() = default;

void TaskGroup::spawn(std::string name, asio::awaitable<void> task) {
  // A strand per task keeps its own handlers from overlapping, while different tasks may still run
  // in parallel.
  spawnOn(asio::make_strand(executor_), std::move(name), std::move(task));
}

void TaskGroup::spawnOn(asio::any_io_executor executor, std::string name,
                        asio::awaitable<void> task) {
  auto state = state_;
  // Counted before the launch, so an idle wait begun right after this call already sees the task.
  ++state->running;
  asio::co_spawn(
      executor, std::move(task), [state, task_name = std::move(name)](std::exception_ptr e) {
        if (e) {
          state->logger.error("task failed", {{log::keys::kTask, state->group + "/" + task_name},
                                              {log::keys::kError, describe(e)}});
        }
        // Comes after the logging, so a zero count means failures have been reported.
        --state->running;
      });
}

void TaskGroup::spawnLoop(std::string name, Context ctx, TaskFactory make,
                          std::chrono::nanoseconds backoff) {
  spawn(name, loopTask(state_, name, std::move(ctx), std::move(make), backoff));
}

// A limit of 0 means unlimited. A failed exchange reloads the count, so the limit is tested again:
// with limit 2 and count 1, two racing callers both read 1, one stores 2, and the other then sees
// 2 and is refused.
bool TaskGroup::tryEnter() {
  std::size_t cur = state_->slots.load();
  do {
    if (limit_ > 0 && cur >= limit_) return false;
  } while (!state_->slots.compare_exchange_weak(cur, cur + 1));
  return true;
}

void TaskGroup::leave() { --state_->slots; }

TaskGroup::Slot TaskGroup::trySlot() { return tryEnter() ? Slot(this) : Slot(); }

std::size_t TaskGroup::running() const { return state_->running.load(); }

std::size_t TaskGroup::slotsTaken() const { return state_->slots.load(); }

// Idleness is tested before the deadline, so a zero timeout still returns true for an idle group.
// A task of this group that awaits this counts itself as running and gets false at the deadline.
asio::awaitable<bool> TaskGroup::waitIdle(std::chrono::nanoseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (running() > 0 || slotsTaken() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    timer.expires_after(kIdlePoll);
    auto waited = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(waited);
  }
  co_return true;
}

// Holds the calling thread; if that is the only thread driving the executor, the tasks cannot
// progress meanwhile.
bool TaskGroup::waitIdleBlocking(std::chrono::nanoseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running() > 0 || slotsTaken() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kIdlePoll);
  }
  return true;
}

}  // namespace agent::core
