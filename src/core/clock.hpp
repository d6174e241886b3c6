#pragma once
// The process clock: monotonic and wall time, blocking sleeps for threads, and the wake-ups
// behind sleeping tasks. Tests install a fake clock whose time moves only when they say so.
//
// This header stays free of the task runtime (and of Asio): records and most code only ask
// the time. core::sleep_for in tasks.hpp puts tasks to sleep on whichever clock is installed.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kelvra::core {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
  virtual std::chrono::system_clock::time_point system_now() const = 0;
  // Blocks the calling thread.
  virtual void sleep(std::chrono::nanoseconds d) = 0;

  // True for a clock that keeps real time: sleeping tasks then wait on real timers.
  virtual bool real_time() const { return true; }
  // A clock that does not keep real time wakes sleeping tasks itself: wake is called once,
  // from any thread, when the clock's time has moved d on. The id returned is for cancel_wake,
  // which makes sure wake is not called after it returns (unless it already was).
  virtual std::uint64_t call_after(std::chrono::nanoseconds d, std::move_only_function<void()> wake);
  virtual void cancel_wake(std::uint64_t id);
};

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point system_now() const override { return std::chrono::system_clock::now(); }
  void sleep(std::chrono::nanoseconds d) override;
};

Clock& clock();
std::shared_ptr<Clock> clock_ptr();
// Installs a clock for the whole process (nullptr: the system clock); returns the previous one.
std::shared_ptr<Clock> install_clock(std::shared_ptr<Clock> c);

// Blocking sleep on the process clock.
inline void sleep_thread(std::chrono::nanoseconds d) { clock().sleep(d); }

// How many fraction digits an RFC 3339 text carries.
enum class Rfc3339Fraction {
  shortest,     // none for whole seconds, else 3, 6 or 9: the shortest that is exact
  nanoseconds,  // always 9
};

// A moment as RFC 3339 in UTC, ending in "+00:00": "2024-01-31T23:59:59.123456789+00:00".
std::string rfc3339_utc(std::chrono::system_clock::time_point when, Rfc3339Fraction fraction);

}  // namespace kelvra::core
