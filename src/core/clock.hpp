#pragma once
// The process clock: monotonic and wall time, blocking sleeps for threads and async sleeps
// for tasks. Tests install a fake clock whose time moves only when they say so.

#include <chrono>
#include <memory>

#include "core/tasks.hpp"

namespace kelvra::core {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
  virtual std::chrono::system_clock::time_point system_now() const = 0;
  // Blocks the calling thread.
  virtual void sleep(std::chrono::nanoseconds d) = 0;
  // Suspends the calling task; an aborted task leaves the sleep at once.
  virtual Task<void> async_sleep(std::chrono::nanoseconds d) = 0;
};

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point system_now() const override { return std::chrono::system_clock::now(); }
  void sleep(std::chrono::nanoseconds d) override;
  Task<void> async_sleep(std::chrono::nanoseconds d) override;
};

Clock& clock();
std::shared_ptr<Clock> clock_ptr();
// Installs a clock for the whole process (nullptr: the system clock); returns the previous one.
std::shared_ptr<Clock> install_clock(std::shared_ptr<Clock> c);

// Blocking sleep on the process clock.
inline void sleep_thread(std::chrono::nanoseconds d) { clock().sleep(d); }

}  // namespace kelvra::core
