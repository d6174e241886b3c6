/*
 * Passes jobs between threads through one deque guarded by a mutex: push appends and signals, wait
 * sleeps until there is something to do, run_pending drains, and close ends it. Jobs, the wake
 * callback and dropped jobs' destructors run with the mutex released, so they can call back into
 * the queue.
 */
#include "window-shell/main_queue.hpp"

#include <exception>
#include <utility>

#include "core/log.hpp"

namespace kelvra::shell {

void MainQueue::set_wake(std::function<void()> wake) {
  std::lock_guard lk(mutex_);
  wake_ = std::move(wake);
}

bool MainQueue::push(Job job) {
  bool was_empty = false;
  std::function<void()> wake;
  {
    std::lock_guard lk(mutex_);
    if (closed_) return false;
    was_empty = jobs_.empty();
    jobs_.push_back(std::move(job));
    // Copied under the lock, called after it. With A and B pushed before a drain, only A wakes the
    // loop; run_pending then takes both.
    if (was_empty) wake = wake_;
  }
  cv_.notify_all();
  if (wake) wake();
  return true;
}

void MainQueue::run_pending() {
  for (;;) {
    Job job;
    {
      std::lock_guard lk(mutex_);
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // One failing job must not strand the ones behind it.
    try {
      job();
    } catch (const std::exception& e) {
      core::log_error("nuvrel_kelvra::shell", "main-thread work failed: {}", e.what());
    } catch (...) {
      core::log_error("nuvrel_kelvra::shell", "main-thread work failed");
    }
  }
}

bool MainQueue::wait(std::chrono::milliseconds d) {
  std::unique_lock lk(mutex_);
  cv_.wait_for(lk, d, [&] { return !jobs_.empty() || closed_; });
  // Closing empties the queue, so a wait ended by close gives false, like a timeout.
  return !jobs_.empty();
}

void MainQueue::close() {
  std::deque<Job> dropped;
  {
    std::lock_guard lk(mutex_);
    closed_ = true;
    dropped.swap(jobs_);
  }
  cv_.notify_all();
  // Destroyed outside the lock: a dropped job may wake a waiter that pushes again.
  dropped.clear();
}

bool MainQueue::closed() const {
  std::lock_guard lk(mutex_);
  return closed_;
}

}  // namespace kelvra::shell
