#pragma once
// The task runtime: asynchronous tasks (coroutines on standalone Asio) over a set of worker
// threads, a blocking pool for work that blocks, timers, and handles that can be aborted and
// that report a value, cancelled or crashed.
//
//   auto h = core::spawn([state]() -> core::Task<int> { co_await core::sleep_for(1s); co_return 42; });
//   auto b = core::spawn_blocking([] { return read_big_file(); });
//   int v = co_await core::blocking([&] { return slow(); });   // inside a task
//
// An aborted task stops at its next suspension point and reports cancelled; a task whose
// body throws reports crashed with the exception's text. Nothing escapes a task body.
//
// The forms to use inside a task (GCC 12 destroys a temporary function object that owns
// something twice when it is written inside a co_await expression):
//
//   co_await core::blocking([&] { ... });              // captures by reference only, or none
//   auto work = [s = std::move(s)] { ... };            // owning captures: name the work first
//   co_await core::blocking(std::move(work));
//   auto h = core::spawn(std::move(body));             // a task's handle: name it first
//   auto r = co_await h.join();
//   co_await shell.on_main([&] { ... });               // main-thread work, by reference
//
// Awaiting blocking work is not cut short by an abort: the work may use the task's locals
// by reference, so the task waits for it to end (work not yet started never starts) and
// reports cancelled after. Waits for a lock or for another task end at once on an abort.
// scripts/check-coawait refuses the other forms.

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kelvra::core {

template <class T>
using Task = asio::awaitable<T>;

inline constexpr std::string_view kTasksTarget = "nuvrel_kelvra::core::tasks";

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

class Runtime;

namespace detail {

struct TaskStateBase {
  std::mutex mutex;
  std::condition_variable done_cv;
  TaskStatus status = TaskStatus::Running;
  std::string crash_message;
  std::atomic<bool> abort_requested{false};
  // Waiting joins, by id, so that an aborted join can take itself out.
  std::vector<std::pair<std::uint64_t, std::move_only_function<void()>>> waiters;
  std::uint64_t next_waiter = 0;
  // Set for coroutine tasks: cancellation is emitted on the task's own strand.
  std::function<void()> request_cancel;
  // The runtime that counts this task as live; cleared when the task ends.
  Runtime* owner = nullptr;

  void finish(TaskStatus s, std::string message = {});
  void abort();
};

template <class T>
struct TaskState : TaskStateBase {
  std::optional<T> value;
};
template <>
struct TaskState<void> : TaskStateBase {};

// Completes a handler on its own executor, after clearing its cancellation slot: the slot's
// handler must not outlive the operation it belongs to.
template <class Handler, class... Args>
void complete_on_executor(Handler handler, Args... args) {
  auto ex = asio::get_associated_executor(handler);
  auto slot = asio::get_associated_cancellation_slot(handler);
  asio::post(ex, [h = std::move(handler), slot, args...]() mutable {
    if (slot.is_connected()) slot.clear();
    std::move(h)(args...);
  });
}

// Suspends until the task of st has ended. With cancellable, an abort of the waiting task
// ends the wait at once (it resumes with operation_aborted); otherwise the abort is passed on
// to the awaited work and the wait goes on until that work has ended.
Task<void> wait_finished(std::shared_ptr<TaskStateBase> st, bool cancellable);

template <class T>
JoinResult<T> take_result(TaskState<T>& st) {
  std::lock_guard lk(st.mutex);
  switch (st.status) {
    case TaskStatus::Cancelled: return std::unexpected(JoinError{TaskStatus::Cancelled, {}});
    case TaskStatus::Crashed: return std::unexpected(JoinError{TaskStatus::Crashed, st.crash_message});
    default: break;
  }
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*st.value);
  }
}

template <class T>
Task<JoinResult<T>> join_state(std::shared_ptr<TaskState<T>> st) {
  co_await wait_finished(st, true);
  co_return take_result(*st);
}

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
    if (state_) state_->abort();
  }

  // Waits on this thread for the end. Never call from a runtime worker.
  JoinResult<T> wait() const {
    {
      std::unique_lock lk(state_->mutex);
      state_->done_cv.wait(lk, [&] { return state_->status != TaskStatus::Running; });
    }
    return detail::take_result(*state_);
  }

  template <class Rep, class Period>
  std::optional<JoinResult<T>> wait_for(std::chrono::duration<Rep, Period> d) const {
    {
      std::unique_lock lk(state_->mutex);
      if (!state_->done_cv.wait_for(lk, d, [&] { return state_->status != TaskStatus::Running; })) return std::nullopt;
    }
    return detail::take_result(*state_);
  }

  // Awaits the end from inside a task, without blocking its thread. The wait holds its own
  // share of the task's state, so the handle may go away meanwhile; an abort of the waiting
  // task ends the wait.
  Task<JoinResult<T>> join() const { return detail::join_state<T>(state_); }

  // For the runtime's own awaiters.
  const std::shared_ptr<detail::TaskState<T>>& shared_state() const { return state_; }

 private:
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
  // The same, for at most d; false when work was still running then.
  bool drain_for(std::chrono::milliseconds d);

 private:
  void worker_loop();

  std::mutex mutex_;
  std::condition_variable work_cv_;
  std::condition_variable idle_cv_;
  std::deque<std::move_only_function<void()>> queue_;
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
  // Shuts down first when that has not been done.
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

  // The orderly end: refuses new work (it reports cancelled at once), aborts every live task,
  // waits for them to end, stops and joins the workers, and waits for running blocking work.
  // Everything waits at most `limit` in all; true when everything ended within it. Threads
  // still busy after the limit are left to the end of the process. Idempotent.
  bool shutdown(std::chrono::milliseconds limit = std::chrono::seconds(5));
  bool is_shut_down() const { return !accepting_.load(); }
  // Tasks and blocking jobs that have not ended.
  std::size_t live_tasks() const;

 private:
  friend struct detail::TaskStateBase;
  // Registers a new task; false when the runtime no longer takes work.
  bool adopt(const std::shared_ptr<detail::TaskStateBase>& st);
  void forget(const detail::TaskStateBase* st);

  asio::io_context context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  BlockingPool blocking_;
  std::vector<std::thread> threads_;

  std::atomic<bool> accepting_{true};
  std::mutex shutdown_mutex_;
  bool shut_down_ = false;
  bool shutdown_clean_ = true;

  mutable std::mutex live_mutex_;
  std::condition_variable live_cv_;
  std::unordered_map<const detail::TaskStateBase*, std::weak_ptr<detail::TaskStateBase>> live_;

  std::mutex workers_mutex_;
  std::condition_variable workers_cv_;
  std::size_t workers_running_ = 0;
};

// The process-wide runtime, started on first use; shut down by shutdown_runtime, never destroyed.
Runtime& runtime();

// The exit path's call: shuts the process-wide runtime down if it was ever started.
bool shutdown_runtime(std::chrono::milliseconds limit = std::chrono::seconds(5));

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
  if (!adopt(st)) {
    st->finish(TaskStatus::Cancelled);
    return TaskHandle<T>(st);
  }
  auto strand = asio::make_strand(context_);
  auto signal = std::make_shared<asio::cancellation_signal>();
  {
    std::lock_guard lk(st->mutex);
    st->request_cancel = [strand, signal] {
      asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
    };
  }
  asio::co_spawn(strand, detail::run_task<T>(std::move(fn), st),
                 asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
  return TaskHandle<T>(st);
}

template <class F>
auto Runtime::spawn_blocking(F fn) {
  using T = std::invoke_result_t<F&>;
  auto st = std::make_shared<detail::TaskState<T>>();
  if (!adopt(st)) {
    st->finish(TaskStatus::Cancelled);
    return TaskHandle<T>(st);
  }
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

namespace detail {
// Throws operation_aborted when the calling task has been aborted meanwhile: after a wait
// that an abort could not cut short, the task still ends at once.
Task<void> throw_if_aborted();

template <class R>
Task<R> await_blocking(std::shared_ptr<TaskState<R>> st) {
  co_await wait_finished(st, false);
  co_await throw_if_aborted();
  auto r = take_result(*st);
  if (!r) {
    if (r.error().cancelled()) throw std::system_error(asio::error::operation_aborted);
    throw std::runtime_error(r.error().display());
  }
  if constexpr (!std::is_void_v<R>) co_return std::move(*r);
}
}  // namespace detail

// Inside a task: runs fn on the blocking pool and resumes with its value. A crash of fn
// is rethrown into the awaiting task as std::runtime_error. fn is handed to the pool before
// this returns.
template <class F>
Task<std::invoke_result_t<F&>> blocking(F fn) {
  auto h = runtime().spawn_blocking(std::move(fn));
  return detail::await_blocking<std::invoke_result_t<F&>>(h.shared_state());
}

// Suspends the calling task for d on the process clock (see clock.hpp).
Task<void> sleep_for(std::chrono::nanoseconds d);

// A wait that another thread can cut short: the job queue's idle worker waits on one until a
// job is queued. A ring while nobody waits is kept for the next wait.
class Wakeup {
 public:
  void ring();
  // Inside a task: returns after a ring or once limit has passed on the process clock, or
  // throws operation_aborted when the task is aborted.
  Task<void> wait_for(std::chrono::nanoseconds limit);

 private:
  friend struct WakeupAccess;
  std::mutex mutex_;
  bool rung_ = false;
  // Ends the present wait; false when it was over already (empty: none waits).
  std::move_only_function<bool()> waiter_;
};

// Runs fn (a plain callable) once, after d, as a task on the process-wide runtime.
template <class F>
TaskHandle<void> run_after(std::chrono::nanoseconds d, F fn) {
  return spawn([d, fn = std::move(fn)]() mutable -> Task<void> {
    co_await sleep_for(d);
    fn();
  });
}

// A lock that a task can wait for without blocking its thread; first come, first served.
// An abort of a waiting task takes it out of the queue.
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

  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // One immediate attempt.
  std::optional<Guard> try_lock();
  // Waits inside a task.
  Task<Guard> lock();
  // Waits on a thread that is not a runtime worker.
  Guard lock_blocking();
  bool is_locked() const;

  struct State;

 private:
  void unlock();
  // Shared with the cancellation handlers of waiting tasks.
  std::shared_ptr<State> state_;
};

}  // namespace kelvra::core
