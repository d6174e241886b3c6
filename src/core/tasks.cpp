#include "core/tasks.hpp"

#include <exception>
#include <stdexcept>

#include "core/clock.hpp"
#include "core/thread.hpp"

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
  std::vector<std::move_only_function<void()>> to_wake;
  {
    std::lock_guard lk(mutex);
    if (status != TaskStatus::Running) return;
    status = s;
    crash_message = std::move(message);
    to_wake.swap(waiters);
    request_cancel = nullptr;
  }
  done_cv.notify_all();
  for (auto& w : to_wake) w();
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

void BlockingPool::worker_loop() {
  std::unique_lock lk(mutex_);
  for (;;) {
    if (!queue_.empty()) {
      auto job = std::move(queue_.front());
      queue_.erase(queue_.begin());
      ++running_;
      lk.unlock();
      run_guarded("kelvra-blocking", job);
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
  for (unsigned i = 0; i < workers; ++i) {
    threads_.emplace_back([this, i] {
      set_current_thread_name("kelvra-rt-" + std::to_string(i));
      for (;;) {
        try {
          context_.run();
          return;
        } catch (...) {
          // Task bodies catch everything; this only guards against a throwing handler.
          log_error(kRootTarget, "task runtime worker caught: {}", describe_current_exception());
        }
      }
    });
  }
}

Runtime::~Runtime() {
  work_.reset();
  context_.stop();
  for (auto& t : threads_) t.join();
}

Runtime& runtime() {
  // Never destroyed: tasks may still run while static objects are torn down at exit.
  static Runtime* rt = new Runtime();
  return *rt;
}

Task<void> sleep_for(std::chrono::nanoseconds d) {
  auto c = clock_ptr();  // held by this frame for the whole sleep
  co_await c->async_sleep(d);
}

// ---- async mutex ----

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lk(mutex_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

bool AsyncMutex::is_locked() const {
  std::lock_guard lk(mutex_);
  return locked_;
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  auto initiation = [this](auto handler) {
    auto ex = asio::get_associated_executor(handler);
    std::unique_lock lk(mutex_);
    if (!locked_) {
      locked_ = true;
      lk.unlock();
      asio::post(ex, std::move(handler));
      return;
    }
    waiters_.emplace_back([h = std::move(handler), ex]() mutable { asio::post(ex, std::move(h)); });
  };
  auto wait = asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiation), asio::use_awaitable);
  co_await std::move(wait);
  co_return Guard(this);
}

AsyncMutex::Guard AsyncMutex::lock_blocking() {
  std::unique_lock lk(mutex_);
  if (!locked_) {
    locked_ = true;
    return Guard(this);
  }
  auto granted = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto flag = std::make_shared<bool>(false);
  waiters_.emplace_back([granted, flag] {
    std::lock_guard g(granted->first);
    *flag = true;
    granted->second.notify_one();
  });
  lk.unlock();
  std::unique_lock g(granted->first);
  granted->second.wait(g, [&] { return *flag; });
  return Guard(this);
}

void AsyncMutex::unlock() {
  std::move_only_function<void()> next;
  {
    std::lock_guard lk(mutex_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next();  // the lock stays taken: it now belongs to that waiter
}

// ---- clock ----

namespace {
std::atomic<std::shared_ptr<Clock>>& clock_slot() {
  static std::atomic<std::shared_ptr<Clock>> slot{std::make_shared<SystemClock>()};
  return slot;
}
}  // namespace

void SystemClock::sleep(std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }

Task<void> SystemClock::async_sleep(std::chrono::nanoseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

std::shared_ptr<Clock> clock_ptr() { return clock_slot().load(); }

Clock& clock() {
  // Keeps the clock alive on this thread until the next call, so a reference taken for one
  // statement stays valid even if a test installs another clock meanwhile.
  static thread_local std::shared_ptr<Clock> keep;
  keep = clock_slot().load();
  return *keep;
}

std::shared_ptr<Clock> install_clock(std::shared_ptr<Clock> c) {
  if (!c) c = std::make_shared<SystemClock>();
  return clock_slot().exchange(std::move(c));
}

}  // namespace kelvra::core
