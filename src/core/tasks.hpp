#pragma once
// The task runtime: asynchronous tasks (coroutines on standalone Asio) over a set of worker
// threads, a blocking pool for work that blocks, timers, and handles that can be aborted and
// that report a value, cancelled or crashed.
//
//   auto h = core::spawn([state]() -> core::Task<int> { co_await core::sleep_for(1s); co_return 42; });
//   auto b = core::spawn_blocking([] { return read_big_file(); });
//   int v = co_await core::blocking([] { return slow(); });   // inside a task
//
// An aborted task stops at its next suspension point and reports cancelled; a task whose
// body throws reports crashed with the exception's text. Nothing escapes a task body.

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace kelvra::core {

template <class T>
using Task = asio::awaitable<T>;

enum class TaskStatus { Running, Finished, Cancelled, Crashed };

// Why a task gave no value.
struct JoinError {
  TaskStatus status;  // Cancelled or Crashed
  std::string message;
  bool cancelled() const { return status == TaskStatus::Cancelled; }
  bool crashed() const { return status == TaskStatus::Crashed; }
  // "task was cancelled" / "task panicked: <message>"
  std::string display() const;
};

template <class T>
using JoinResult = std::expected<T, JoinError>;

std::string describe_current_exception();

namespace detail {

struct TaskStateBase {
  std::mutex mutex;
  std::condition_variable done_cv;
  TaskStatus status = TaskStatus::Running;
  std::string crash_message;
  std::atomic<bool> abort_requested{false};
  std::vector<std::move_only_function<void()>> waiters;
  // Set for coroutine tasks: cancellation is emitted on the task's own strand.
  std::function<void()> request_cancel;

  void finish(TaskStatus s, std::string message = {});
};

template <class T>
struct TaskState : TaskStateBase {
  std::optional<T> value;
};
template <>
struct TaskState<void> : TaskStateBase {};

}  // namespace detail

template <class T>
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  bool valid() const { return static_cast<bool>(state_); }
  bool is_finished() const {
    std::lock_guard lk(state_->mutex);
    return state_->status != TaskStatus::Running;
  }
  TaskStatus status() const {
    std::lock_guard lk(state_->mutex);
    return state_->status;
  }

  // Asks the task to stop. A coroutine stops at its next suspension point; blocking work
  // that has not started yet never starts. Work already running on the blocking pool
  // runs to its end.
  void abort() const {
    if (!state_) return;
    state_->abort_requested.store(true);
    std::function<void()> cancel;
    {
      std::lock_guard lk(state_->mutex);
      if (state_->status != TaskStatus::Running) return;
      cancel = state_->request_cancel;
    }
    if (cancel) cancel();
  }

  // Waits on this thread for the end. Never call from a runtime worker.
  JoinResult<T> wait() const {
    std::unique_lock lk(state_->mutex);
    state_->done_cv.wait(lk, [&] { return state_->status != TaskStatus::Running; });
    return result_locked();
  }

  template <class Rep, class Period>
  std::optional<JoinResult<T>> wait_for(std::chrono::duration<Rep, Period> d) const {
    std::unique_lock lk(state_->mutex);
    if (!state_->done_cv.wait_for(lk, d, [&] { return state_->status != TaskStatus::Running; })) return std::nullopt;
    return result_locked();
  }

  // Awaits the end from inside a task, without blocking its thread.
  Task<JoinResult<T>> join() const {
    auto st = state_;
    // Named locals rather than temporaries inside the co_await: GCC 12 mishandles the
    // lifetime of captured temporaries there.
    auto initiation = [st](auto handler) {
      auto ex = asio::get_associated_executor(handler);
      std::unique_lock lk(st->mutex);
      if (st->status != TaskStatus::Running) {
        lk.unlock();
        asio::post(ex, std::move(handler));
        return;
      }
      st->waiters.emplace_back([h = std::move(handler), ex]() mutable { asio::post(ex, std::move(h)); });
    };
    auto wait = asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiation), asio::use_awaitable);
    co_await std::move(wait);
    std::lock_guard lk(st->mutex);
    co_return result_locked();
  }

 private:
  JoinResult<T> result_locked() const {
    switch (state_->status) {
      case TaskStatus::Cancelled: return std::unexpected(JoinError{TaskStatus::Cancelled, {}});
      case TaskStatus::Crashed: return std::unexpected(JoinError{TaskStatus::Crashed, state_->crash_message});
      default: break;
    }
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*state_->value);
    }
  }

  std::shared_ptr<detail::TaskState<T>> state_;
};

// A pool of threads for blocking work that grows when every thread is busy and lets idle
// threads go after a while.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = 512, std::chrono::milliseconds keep_alive = std::chrono::seconds(10));
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void submit(std::move_only_function<void()> job);
  // Waits until no job is queued or running (for orderly tests and shutdown).
  void drain();

 private:
  void worker_loop();

  std::mutex mutex_;
  std::condition_variable work_cv_;
  std::condition_variable idle_cv_;
  std::vector<std::move_only_function<void()>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::size_t max_threads_;
  std::chrono::milliseconds keep_alive_;
};

class Runtime {
 public:
  // workers 0: one per processor, at least two.
  explicit Runtime(unsigned workers = 0, std::size_t max_blocking_threads = 512);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return context_; }
  asio::io_context::executor_type executor() { return context_.get_executor(); }
  BlockingPool& blocking_pool() { return blocking_; }

  template <class F>
  auto spawn(F fn);
  template <class F>
  auto spawn_blocking(F fn);

 private:
  asio::io_context context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  BlockingPool blocking_;
  std::vector<std::thread> threads_;
};

// The process-wide runtime, started on first use and alive until the process ends.
Runtime& runtime();

namespace detail {

template <class F>
using task_result_t = typename std::invoke_result_t<F&>::value_type;

template <class T, class F>
Task<void> run_task(F fn, std::shared_ptr<TaskState<T>> st) {
  if (st->abort_requested.load()) {
    st->finish(TaskStatus::Cancelled);
    co_return;
  }
  try {
    if constexpr (std::is_void_v<T>) {
      co_await fn();
      st->finish(TaskStatus::Finished);
    } else {
      T v = co_await fn();
      {
        std::lock_guard lk(st->mutex);
        st->value.emplace(std::move(v));
      }
      st->finish(TaskStatus::Finished);
    }
  } catch (...) {
    if (st->abort_requested.load()) {
      st->finish(TaskStatus::Cancelled);
    } else {
      st->finish(TaskStatus::Crashed, describe_current_exception());
    }
  }
}

}  // namespace detail

template <class F>
auto Runtime::spawn(F fn) {
  using T = detail::task_result_t<F>;
  auto st = std::make_shared<detail::TaskState<T>>();
  auto strand = asio::make_strand(context_);
  auto signal = std::make_shared<asio::cancellation_signal>();
  st->request_cancel = [strand, signal] {
    asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
  };
  asio::co_spawn(strand, detail::run_task<T>(std::move(fn), st),
                 asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
  return TaskHandle<T>(st);
}

template <class F>
auto Runtime::spawn_blocking(F fn) {
  using T = std::invoke_result_t<F&>;
  auto st = std::make_shared<detail::TaskState<T>>();
  blocking_.submit([st, fn = std::move(fn)]() mutable {
    if (st->abort_requested.load()) {
      st->finish(TaskStatus::Cancelled);
      return;
    }
    try {
      if constexpr (std::is_void_v<T>) {
        fn();
      } else {
        T v = fn();
        std::lock_guard lk(st->mutex);
        st->value.emplace(std::move(v));
      }
      st->finish(TaskStatus::Finished);
    } catch (...) {
      st->finish(TaskStatus::Crashed, describe_current_exception());
    }
  });
  return TaskHandle<T>(st);
}

// Spawns on the process-wide runtime. F is a callable returning Task<T>; it is kept alive
// for as long as the task runs, so lambda captures are safe to use across suspensions.
template <class F>
auto spawn(F fn) {
  return runtime().spawn(std::move(fn));
}

template <class F>
auto spawn_blocking(F fn) {
  return runtime().spawn_blocking(std::move(fn));
}

// Inside a task: runs fn on the blocking pool and resumes with its value. A crash of fn
// is rethrown into the awaiting task as std::runtime_error.
template <class F>
Task<std::invoke_result_t<F&>> blocking(F fn) {
  auto h = runtime().spawn_blocking(std::move(fn));
  auto r = co_await h.join();
  if (!r) throw std::runtime_error(r.error().display());
  if constexpr (!std::is_void_v<std::invoke_result_t<F&>>) co_return std::move(*r);
}

// Suspends the calling task for d on the process clock (see clock.hpp).
Task<void> sleep_for(std::chrono::nanoseconds d);

// Runs fn (a plain callable) once, after d, as a task on the process-wide runtime.
template <class F>
TaskHandle<void> run_after(std::chrono::nanoseconds d, F fn) {
  return spawn([d, fn = std::move(fn)]() mutable -> Task<void> {
    co_await sleep_for(d);
    fn();
  });
}

// A lock that a task can wait for without blocking its thread; first come, first served.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    bool owns_lock() const { return m_ != nullptr; }
    void unlock() { release(); }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // One immediate attempt.
  std::optional<Guard> try_lock();
  // Waits inside a task.
  Task<Guard> lock();
  // Waits on a thread that is not a runtime worker.
  Guard lock_blocking();
  bool is_locked() const;

 private:
  void unlock();
  mutable std::mutex mutex_;
  bool locked_ = false;
  // Each waiter is resumed holding the lock: ownership passes straight from the releaser.
  std::deque<std::move_only_function<void()>> waiters_;
};

}  // namespace kelvra::core
