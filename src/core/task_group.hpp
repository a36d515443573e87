#pragma once

// The owner of background tasks. Every task the agent starts belongs to a group: the group
// logs a task that fails with its name, restarts long-running loops after a short back-off,
// bounds fan-out where a limit is set, and lets shutdown wait for every task it owns.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/log.hpp"

namespace agent::core {

// Thread-safe; a group must outlive the tasks it owns (wait for them with waitIdle()).
class TaskGroup {
 public:
  using TaskFactory = std::function<boost::asio::awaitable<void>()>;

  // `limit` bounds the number of slots tryEnter() hands out (0: no bound); spawned tasks do
  // not count against it unless they hold a slot.
  explicit TaskGroup(boost::asio::any_io_executor executor, std::string name = "tasks",
                     std::size_t limit = 0, log::Logger logger = log::defaultLogger());
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  // Starts a one-shot task on a strand of its own. An exception escaping it is logged
  // ("task failed", with the task's name) and ends only that task.
  void spawn(std::string name, boost::asio::awaitable<void> task);
  // The same on a given executor (a strand the task must share with others).
  void spawnOn(boost::asio::any_io_executor executor, std::string name,
               boost::asio::awaitable<void> task);

  // Starts a long-running loop: `make` builds one run of it. When a run ends with an exception
  // while `ctx` is still running, the failure is logged ("task failed, restarting") and a new
  // run starts after `backoff`. A run that returns ends the task (the loop ended by design:
  // its context ended or it is switched off).
  void spawnLoop(std::string name, Context ctx, TaskFactory make,
                 std::chrono::nanoseconds backoff = std::chrono::seconds(1));

  // Fan-out slots: tryEnter() takes one unless `limit` are taken; leave() gives it back.
  // A Slot gives its slot back when destroyed, whichever way its holder ends.
  [[nodiscard]] bool tryEnter();
  void leave();
  class Slot {
   public:
    Slot() = default;
    explicit Slot(TaskGroup* group) : group_(group) {}
    Slot(Slot&& other) noexcept : group_(std::exchange(other.group_, nullptr)) {}
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { release(); }
    explicit operator bool() const { return group_ != nullptr; }
    void release();

   private:
    TaskGroup* group_ = nullptr;
  };
  // A slot, or an empty Slot when all are taken.
  [[nodiscard]] Slot trySlot();

  // Tasks running now (spawned and not finished) and slots taken.
  [[nodiscard]] std::size_t running() const;
  [[nodiscard]] std::size_t slotsTaken() const;

  // Waits until no spawned task runs and no slot is taken, at most `timeout`. True when idle.
  // The wait polls on the caller's executor; call it from a coroutine.
  [[nodiscard]] boost::asio::awaitable<bool> waitIdle(std::chrono::nanoseconds timeout);
  // The same for a thread outside the group's executor (tests, shutdown): blocks.
  [[nodiscard]] bool waitIdleBlocking(std::chrono::nanoseconds timeout) const;

  // Shared with the tasks, which may outlive a call but not the group.
  struct State;

 private:
  boost::asio::any_io_executor executor_;
  std::string name_;
  std::size_t limit_;
  log::Logger logger_;
  std::shared_ptr<State> state_;
};

}  // namespace agent::core
