#include "core/tasks.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/thread.hpp"
#include "core/thread_checks.hpp"

namespace kelvra::core {

std::string JoinError::display() const {
  if (status == TaskStatus::Cancelled) return "task was cancelled";
  return "task panicked: " + message;
}

std::string describe_current_exception() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void detail::TaskStateBase::finish(TaskStatus s, std::string message) {
  std::vector<std::pair<std::uint64_t, std::move_only_function<void()>>> to_wake;
  Runtime* rt = nullptr;
  {
    std::lock_guard lk(mutex);
    if (status != TaskStatus::Running) return;
    status = s;
    crash_message = std::move(message);
    to_wake.swap(waiters);
    request_cancel = nullptr;
    rt = std::exchange(owner, nullptr);
  }
  done_cv.notify_all();
  for (auto& w : to_wake) w.second();
  if (rt) rt->forget(this);
}

void detail::TaskStateBase::abort() {
  abort_requested.store(true);
  std::function<void()> cancel;
  {
    std::lock_guard lk(mutex);
    if (status != TaskStatus::Running) return;
    cancel = request_cancel;
  }
  if (cancel) cancel();
}

Task<void> detail::wait_finished(std::shared_ptr<TaskStateBase> st, bool cancellable) {
  auto initiation = [st, cancellable](auto handler) {
    using Handler = decltype(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::unique_lock lk(st->mutex);
    if (st->status != TaskStatus::Running) {
      lk.unlock();
      complete_on_executor(std::move(handler), std::error_code{});
      return;
    }
    const std::uint64_t id = ++st->next_waiter;
    // The handler is completed exactly once: by the end of the task (which takes every
    // waiter) or by a cancellation that still finds this waiter in the list.
    auto pending = std::make_shared<std::optional<Handler>>(std::move(handler));
    st->waiters.emplace_back(id, [pending]() mutable {
      if (*pending) complete_on_executor(std::move(**pending), std::error_code{});
    });
    lk.unlock();
    if (!slot.is_connected()) return;
    std::weak_ptr<TaskStateBase> weak = st;
    // Runs on the waiting task's strand, as does the completion that clears it.
    slot.assign([weak, id, cancellable, pending](asio::cancellation_type) {
      auto s = weak.lock();
      if (!s) return;
      if (!cancellable) {
        // The awaited work may use the waiting task's frame: pass the abort on and wait.
        s->abort();
        return;
      }
      {
        std::lock_guard g(s->mutex);
        auto it = std::find_if(s->waiters.begin(), s->waiters.end(), [&](const auto& w) { return w.first == id; });
        if (it == s->waiters.end()) return;  // already woken
        s->waiters.erase(it);
      }
      if (*pending) complete_on_executor(std::move(**pending), std::error_code(asio::error::operation_aborted));
    });
  };
  auto wait = asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(std::move(initiation),
                                                                                          asio::use_awaitable);
  co_await std::move(wait);
}

Task<void> detail::throw_if_aborted() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) throw std::system_error(asio::error::operation_aborted);
}

// ---- blocking pool ----

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : max_threads_(max_threads), keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lk(mutex_);
  stopping_ = true;
  work_cv_.notify_all();
  // Threads are detached; wait until each has left the loop so none touches a dead pool.
  idle_cv_.wait(lk, [&] { return threads_ == 0; });
}

void BlockingPool::submit(std::move_only_function<void()> job) {
  std::lock_guard lk(mutex_);
  queue_.push_back(std::move(job));
  if (idle_ > queue_.size() - 1) {
    work_cv_.notify_one();
    return;
  }
  if (threads_ < max_threads_) {
    ++threads_;
    std::thread([this] {
      set_current_thread_name("kelvra-blocking");
      worker_loop();
    }).detach();
  }
}

void BlockingPool::drain() {
  std::unique_lock lk(mutex_);
  idle_cv_.wait(lk, [&] { return queue_.empty() && running_ == 0; });
}

bool BlockingPool::drain_for(std::chrono::milliseconds d) {
  std::unique_lock lk(mutex_);
  return idle_cv_.wait_for(lk, d, [&] { return queue_.empty() && running_ == 0; });
}

void BlockingPool::worker_loop() {
  std::unique_lock lk(mutex_);
  for (;;) {
    if (!queue_.empty()) {
      auto job = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
      lk.unlock();
      run_guarded("kelvra-blocking", job);
      // Whatever the job owned goes before the pool counts it done.
      job = nullptr;
      lk.lock();
      --running_;
      idle_cv_.notify_all();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    bool woke = work_cv_.wait_for(lk, keep_alive_, [&] { return !queue_.empty() || stopping_; });
    --idle_;
    if (!woke) break;
  }
  --threads_;
  idle_cv_.notify_all();
}

// ---- runtime ----

Runtime::Runtime(unsigned workers, std::size_t max_blocking_threads) : blocking_(max_blocking_threads) {
  if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
  work_.emplace(context_.get_executor());
  threads_.reserve(workers);
  workers_running_ = workers;
  for (unsigned i = 0; i < workers; ++i) {
    threads_.emplace_back([this, i] {
      set_current_thread_name("kelvra-rt-" + std::to_string(i));
      mark_runtime_worker();
      for (;;) {
        try {
          context_.run();
          break;
        } catch (...) {
          // Task bodies catch everything; this only guards against a throwing handler.
          log_error(kTasksTarget, "task runtime worker caught: {}", describe_current_exception());
        }
      }
      std::lock_guard lk(workers_mutex_);
      --workers_running_;
      workers_cv_.notify_all();
    });
  }
}

Runtime::~Runtime() {
  shutdown(std::chrono::seconds(10));
  // Tasks that outlived the limit must not report to a runtime that is gone.
  std::lock_guard lk(live_mutex_);
  for (auto& [key, weak] : live_) {
    if (auto st = weak.lock()) {
      std::lock_guard g(st->mutex);
      st->owner = nullptr;
    }
  }
}

bool Runtime::adopt(const std::shared_ptr<detail::TaskStateBase>& st) {
  std::lock_guard lk(live_mutex_);
  if (!accepting_.load()) return false;
  st->owner = this;
  live_.emplace(st.get(), st);
  return true;
}

void Runtime::forget(const detail::TaskStateBase* st) {
  std::lock_guard lk(live_mutex_);
  live_.erase(st);
  if (live_.empty()) live_cv_.notify_all();
}

std::size_t Runtime::live_tasks() const {
  std::lock_guard lk(live_mutex_);
  return live_.size();
}

bool Runtime::shutdown(std::chrono::milliseconds limit) {
  std::lock_guard once(shutdown_mutex_);
  if (shut_down_) return shutdown_clean_;
  shut_down_ = true;
  const auto deadline = std::chrono::steady_clock::now() + limit;

  std::vector<std::shared_ptr<detail::TaskStateBase>> live;
  {
    std::lock_guard lk(live_mutex_);
    accepting_.store(false);
    for (auto& [key, weak] : live_) {
      if (auto st = weak.lock()) live.push_back(std::move(st));
    }
  }
  for (auto& st : live) st->abort();
  live.clear();

  bool clean;
  {
    std::unique_lock lk(live_mutex_);
    clean = live_cv_.wait_until(lk, deadline, [&] { return live_.empty(); });
  }

  work_.reset();
  context_.stop();
  bool workers_done;
  {
    std::unique_lock lk(workers_mutex_);
    workers_done = workers_cv_.wait_until(lk, deadline, [&] { return workers_running_ == 0; });
  }
  for (auto& t : threads_) {
    // A worker stuck in a task's code is left to the end of the process.
    if (workers_done) {
      t.join();
    } else {
      t.detach();
    }
  }
  threads_.clear();

  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  const bool drained = blocking_.drain_for(std::max(left, std::chrono::milliseconds(0)));

  shutdown_clean_ = clean && workers_done && drained;
  if (!shutdown_clean_) {
    log_warn(kTasksTarget, "task runtime shut down with {} tasks still running", live_tasks());
  }
  return shutdown_clean_;
}

namespace {
std::atomic<Runtime*> g_runtime{nullptr};
}  // namespace

Runtime& runtime() {
  // Never destroyed: threads left over after a shutdown that ran out of time still use it.
  static Runtime* rt = [] {
    auto* r = new Runtime();
    g_runtime.store(r);
    return r;
  }();
  return *rt;
}

bool shutdown_runtime(std::chrono::milliseconds limit) {
  Runtime* rt = g_runtime.load();
  return rt ? rt->shutdown(limit) : true;
}

// ---- sleeping ----

Task<void> sleep_for(std::chrono::nanoseconds d) {
  if (clock_ptr()->real_time()) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
    co_return;
  }
  // On a fake clock a sleep is a wait that nobody cuts short.
  Wakeup never_rung;
  co_await never_rung.wait_for(d);
}

struct WakeupAccess {
  // Registers end as the way to end the wait unless a ring came first (then false).
  static bool arm(Wakeup& wakeup, std::move_only_function<bool()> end) {
    std::lock_guard lock(wakeup.mutex_);
    if (std::exchange(wakeup.rung_, false)) return false;
    wakeup.waiter_ = std::move(end);
    return true;
  }
};

void Wakeup::ring() {
  std::move_only_function<bool()> end;
  {
    std::lock_guard lock(mutex_);
    end = std::move(waiter_);
    waiter_ = nullptr;
  }
  // A wait that already ended (its time ran out) leaves the ring for the next one.
  if (end && end()) return;
  std::lock_guard lock(mutex_);
  rung_ = true;
}

Task<void> Wakeup::wait_for(std::chrono::nanoseconds limit) {
  auto clock = clock_ptr();  // held by this frame for the whole wait
  auto executor = co_await asio::this_coro::executor;
  auto initiation = [this, clock, limit, executor](auto handler) {
    using Handler = decltype(handler);
    // Whichever comes first of the ring, the time limit and an abort completes the wait; the
    // others then find nothing left to do.
    struct Pending {
      std::mutex mutex;
      std::optional<Handler> handler;
      std::optional<std::uint64_t> wake_id;
    };
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto p = std::make_shared<Pending>();
    p->handler.emplace(std::move(handler));
    auto fire = [p](std::error_code ec) {
      std::optional<Handler> h;
      {
        std::lock_guard lk(p->mutex);
        if (p->handler) {
          h.emplace(std::move(*p->handler));
          p->handler.reset();
        }
      }
      if (!h) return false;
      detail::complete_on_executor(std::move(*h), ec);
      return true;
    };
    // Ended early: the fake clock's wake-up goes with it, so that it counts no sleeper left.
    auto end_early = [p, clock, fire](std::error_code ec) {
      std::optional<std::uint64_t> id;
      {
        std::lock_guard lk(p->mutex);
        id = p->wake_id;
      }
      if (id) clock->cancel_wake(*id);
      return fire(ec);
    };
    if (!WakeupAccess::arm(*this, [end_early] { return end_early(std::error_code{}); })) {
      fire(std::error_code{});
      return;
    }
    if (slot.is_connected()) {
      slot.assign([end_early](asio::cancellation_type) { (void)end_early(asio::error::operation_aborted); });
    }
    if (clock->real_time()) {
      // Left to run out rather than cancelled from the ringing thread (a timer is not to be
      // used from two threads at once): its late expiry finds the wait over.
      auto timer = std::make_shared<asio::steady_timer>(executor, limit);
      timer->async_wait([fire, timer](std::error_code) { (void)fire(std::error_code{}); });
    } else {
      const std::uint64_t id = clock->call_after(limit, [fire] { (void)fire(std::error_code{}); });
      bool ended = false;
      {
        std::lock_guard lk(p->mutex);
        ended = !p->handler;
        if (!ended) p->wake_id = id;
      }
      // Ended (rung or aborted) before the wake-up's id was known: it goes now.
      if (ended) clock->cancel_wake(id);
    }
  };
  auto wait = asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(std::move(initiation),
                                                                                          asio::use_awaitable);
  co_await std::move(wait);
}

// ---- async mutex ----

struct AsyncMutex::State {
  std::mutex mutex;
  bool locked = false;
  std::uint64_t next_waiter = 0;
  // Each waiter is resumed holding the lock: ownership passes straight from the releaser.
  std::deque<std::pair<std::uint64_t, std::move_only_function<void()>>> waiters;
};

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lk(state_->mutex);
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return Guard(this);
}

bool AsyncMutex::is_locked() const {
  std::lock_guard lk(state_->mutex);
  return state_->locked;
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  auto initiation = [st = state_](auto handler) {
    using Handler = decltype(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::unique_lock lk(st->mutex);
    if (!st->locked) {
      st->locked = true;
      lk.unlock();
      detail::complete_on_executor(std::move(handler), std::error_code{});
      return;
    }
    const std::uint64_t id = ++st->next_waiter;
    auto pending = std::make_shared<std::optional<Handler>>(std::move(handler));
    st->waiters.emplace_back(id, [pending]() mutable {
      if (*pending) detail::complete_on_executor(std::move(**pending), std::error_code{});
    });
    lk.unlock();
    if (!slot.is_connected()) return;
    std::weak_ptr<State> weak = st;
    slot.assign([weak, id, pending](asio::cancellation_type) {
      auto s = weak.lock();
      if (!s) return;
      {
        std::lock_guard g(s->mutex);
        auto it = std::find_if(s->waiters.begin(), s->waiters.end(), [&](const auto& w) { return w.first == id; });
        if (it == s->waiters.end()) return;  // the lock was handed over already
        s->waiters.erase(it);
      }
      if (*pending) detail::complete_on_executor(std::move(**pending), std::error_code(asio::error::operation_aborted));
    });
  };
  auto wait = asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(std::move(initiation),
                                                                                          asio::use_awaitable);
  co_await std::move(wait);
  co_return Guard(this);
}

AsyncMutex::Guard AsyncMutex::lock_blocking() {
  std::unique_lock lk(state_->mutex);
  if (!state_->locked) {
    state_->locked = true;
    return Guard(this);
  }
  struct Grant {
    std::mutex mutex;
    std::condition_variable cv;
    bool granted = false;
  };
  auto grant = std::make_shared<Grant>();
  state_->waiters.emplace_back(0, [grant] {
    std::lock_guard g(grant->mutex);
    grant->granted = true;
    grant->cv.notify_one();
  });
  lk.unlock();
  std::unique_lock g(grant->mutex);
  grant->cv.wait(g, [&] { return grant->granted; });
  return Guard(this);
}

void AsyncMutex::unlock() {
  std::move_only_function<void()> next;
  {
    std::lock_guard lk(state_->mutex);
    if (state_->waiters.empty()) {
      state_->locked = false;
      return;
    }
    next = std::move(state_->waiters.front().second);
    state_->waiters.pop_front();
  }
  next();  // the lock stays taken: it now belongs to that waiter
}

}  // namespace kelvra::core
