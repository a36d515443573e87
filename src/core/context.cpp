#include "core/context.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/duration.hpp"

namespace asio = boost::asio;

namespace agent::core {
namespace detail {

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex mu;
  bool done = false;
  Error err;
  std::optional<Context::Clock::time_point> deadline;
  std::shared_ptr<ContextState> parent;  // keeps the chain alive for deadline() lookups
  std::vector<std::weak_ptr<ContextState>> children;
  std::size_t prune_at = 8;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t next_id = 1;
  Subscription parent_sub;
  // The callback that end() is running right now (0: none), and on which thread.
  std::uint64_t running_id = 0;
  std::thread::id running_thread;
  std::condition_variable callback_finished;

  void end(const Error& e) {
    std::vector<std::weak_ptr<ContextState>> kids;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      err = e;
      kids.swap(children);
    }
    // One callback at a time, each taken out of the map only when it starts: a concurrent
    // Subscription::reset() then either removes it before it runs or waits until it has
    // finished, so after reset() the callback's captures are no longer in use.
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu);
        if (callbacks.empty()) break;
        auto it = callbacks.begin();
        running_id = it->first;
        running_thread = std::this_thread::get_id();
        fn = std::move(it->second);
        callbacks.erase(it);
      }
      fn();
      fn = nullptr;  // its captures go before reset() is released
      {
        std::lock_guard lock(mu);
        running_id = 0;
      }
      callback_finished.notify_all();
    }
    for (auto& weak : kids) {
      if (auto kid = weak.lock()) kid->end(e);
    }
  }
};

namespace {

Error canceledError() { return Error(Errc::kCancelled, "context canceled"); }
Error deadlineError() { return Error(Errc::kDeadlineExceeded, "context deadline exceeded"); }

// One process-wide thread that ends contexts whose deadline has passed.
class DeadlineWatcher {
 public:
  static DeadlineWatcher& instance() {
    static DeadlineWatcher watcher;
    return watcher;
  }

  void add(Context::Clock::time_point when, std::weak_ptr<ContextState> state) {
    {
      std::lock_guard lock(mu_);
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
      queue_.emplace(when, std::move(state));
    }
    cv_.notify_one();
  }

  ~DeadlineWatcher() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      if (Context::Clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      auto weak = std::move(first->second);
      queue_.erase(first);
      lock.unlock();
      if (auto state = weak.lock()) state->end(deadlineError());
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<ContextState>> queue_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace
}  // namespace detail

using detail::ContextState;

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

void Subscription::reset() {
  if (id_ == 0) return;
  if (auto state = state_.lock()) {
    std::function<void()> victim;
    {
      std::unique_lock lock(state->mu);
      auto it = state->callbacks.find(id_);
      if (it != state->callbacks.end()) {
        victim = std::move(it->second);
        state->callbacks.erase(it);
      } else if (state->running_id == id_ && state->running_thread != std::this_thread::get_id()) {
        // Running on the thread that ends the context: wait until it has returned, so the
        // caller may free what the callback uses (not when reset from inside the callback).
        const std::uint64_t id = id_;
        state->callback_finished.wait(lock, [&] { return state->running_id != id; });
      }
    }
    // victim is destroyed outside the lock: it may own objects whose destructors lock.
  }
  state_.reset();
  id_ = 0;
}

Context::Context() : state_(nullptr) {}

Context Context::withCancel() const {
  auto child = std::make_shared<ContextState>();
  if (!state_) return Context(child);
  child->parent = state_;
  std::optional<Error> parent_err;
  {
    std::lock_guard lock(state_->mu);
    child->deadline = state_->deadline;
    if (state_->done) {
      parent_err = state_->err;
    } else {
      if (state_->children.size() >= state_->prune_at) {
        std::erase_if(state_->children, [](const auto& w) { return w.expired(); });
        state_->prune_at = std::max<std::size_t>(8, state_->children.size() * 2);
      }
      state_->children.push_back(child);
    }
  }
  if (parent_err) child->end(*parent_err);
  return Context(child);
}

Context Context::withDeadline(Clock::time_point deadline) const {
  Context child = withCancel();
  {
    std::lock_guard lock(child.state_->mu);
    if (child.state_->deadline && *child.state_->deadline <= deadline) return child;
    child.state_->deadline = deadline;
  }
  if (Clock::now() >= deadline) {
    child.state_->end(detail::deadlineError());
  } else if (deadline != Clock::time_point::max()) {
    detail::DeadlineWatcher::instance().add(deadline, child.state_);
  }
  return child;
}

Context Context::withTimeout(Clock::duration timeout) const {
  return withDeadline(saturatingAdd(Clock::now(), timeout));
}

void Context::cancel() const {
  if (state_) state_->end(detail::canceledError());
}

bool Context::done() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return state_->done;
}

std::optional<Error> Context::err() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  if (!state_->done) return std::nullopt;
  return state_->err;
}

Error Context::errOrCancelled() const {
  if (auto e = err()) return *e;
  return detail::canceledError();
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

std::optional<Context::Clock::duration> Context::remaining() const {
  auto d = deadline();
  if (!d) return std::nullopt;
  const auto now = Clock::now();
  // Compared first: a saturated deadline of time_point::min() minus now would overflow.
  if (*d <= now) return Clock::duration::zero();
  return *d - now;
}

Subscription Context::onDone(std::function<void()> fn) const {
  if (!state_) return {};
  std::uint64_t id = 0;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->done) {
      id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
    }
  }
  if (id == 0) {
    fn();
    return {};
  }
  return Subscription(state_, id);
}

namespace {

// The wait itself, run on a strand of its own: the timer's cancellation slot is filled on
// that strand and the bridge emits on it, so a cancel from any thread cannot race with the
// wait being set up even when the caller's executor runs on several threads.
asio::awaitable<bool> sleepOnStrand(Context ctx, Context::Clock::duration d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d);
  CancelBridge bridge(ctx, ex);
  auto [ec] = co_await timer.async_wait(
      asio::bind_cancellation_slot(bridge.slot(), asio::as_tuple(asio::use_awaitable)));
  co_return !ec && !ctx.done();
}

}  // namespace

asio::awaitable<bool> Context::sleep(Clock::duration d) const {
  if (done()) co_return false;
  auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::co_spawn(asio::make_strand(ex), sleepOnStrand(*this, d),
                                    asio::use_awaitable);
}

struct CancelBridge::Shared {
  asio::any_io_executor executor;
  asio::cancellation_signal signal;
  bool detached = false;  // touched only on `executor`
};

CancelBridge::CancelBridge(const Context& ctx, asio::any_io_executor executor)
    : shared_(std::make_shared<Shared>()) {
  shared_->executor = executor;
  std::weak_ptr<Shared> weak = shared_;
  sub_ = ctx.onDone([weak] {
    auto shared = weak.lock();
    if (!shared) return;
    asio::post(shared->executor, [shared] {
      if (!shared->detached) shared->signal.emit(asio::cancellation_type::terminal);
    });
  });
}

CancelBridge::~CancelBridge() {
  // Returns only once a callback running on another thread has finished: afterwards only the
  // posted handler, queued on the executor itself, still refers to the shared state.
  sub_.reset();
  shared_->detached = true;
}

asio::cancellation_slot CancelBridge::slot() { return shared_->signal.slot(); }

}  // namespace agent::core
