#pragma once
// The queue of work for the main thread. Any thread pushes; the main thread runs the jobs in
// the order they came. Once closed, queued jobs are dropped unrun and pushes fail, so nobody
// waits for work that will never run.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace kelvra::shell {

class MainQueue {
 public:
  using Job = std::move_only_function<void()>;

  // wake: called, outside the lock, when a job arrives in an empty queue (the back end's way of
  // getting its loop to run the queue).
  explicit MainQueue(std::function<void()> wake = {}) : wake_(std::move(wake)) {}
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  // Sets the wake-up before the first push.
  void set_wake(std::function<void()> wake);

  bool push(Job job);
  // Runs jobs until the queue is empty, including those that the jobs push.
  void run_pending();
  // Waits until a job is queued or the queue is closed, at most d; true when a job is queued.
  bool wait(std::chrono::milliseconds d);
  void close();
  bool closed() const;

 private:
  std::function<void()> wake_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool closed_ = false;
};

}  // namespace kelvra::shell
