#include "window-shell/main_queue.hpp"

#include <utility>

namespace kelvra::shell {

bool MainQueue::push(Job job) {
  bool was_empty = false;
  {
    std::lock_guard lk(mutex_);
    if (closed_) return false;
    was_empty = jobs_.empty();
    jobs_.push_back(std::move(job));
  }
  cv_.notify_all();
  if (was_empty && wake_) wake_();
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
    job();
  }
}

bool MainQueue::wait(std::chrono::milliseconds d) {
  std::unique_lock lk(mutex_);
  cv_.wait_for(lk, d, [&] { return !jobs_.empty() || closed_; });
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
