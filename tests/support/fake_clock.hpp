#pragma once
// A clock whose time moves only when a test advances it. Blocking and async sleepers wake
// when the time passes their deadline; an aborted task still leaves its sleep at once.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/clock.hpp"

namespace kelvra::testing {

class FakeClock : public core::Clock {
 public:
  FakeClock();
  std::chrono::steady_clock::time_point now() const override;
  std::chrono::system_clock::time_point system_now() const override;
  void sleep(std::chrono::nanoseconds d) override;
  bool real_time() const override { return false; }
  std::uint64_t call_after(std::chrono::nanoseconds d, std::move_only_function<void()> wake) override;
  void cancel_wake(std::uint64_t id) override;

  void advance(std::chrono::nanoseconds d);
  void set_system_time(std::chrono::system_clock::time_point t);
  // Number of sleepers (blocking or async) waiting right now.
  std::size_t sleepers() const;
  // Waits (in real time, up to the limit) until at least n sleepers wait.
  bool wait_for_sleepers(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

 private:
  struct AsyncSleeper {
    std::uint64_t id;
    std::chrono::steady_clock::time_point deadline;
    std::move_only_function<void()> wake;
  };
  // Takes the sleepers whose time has come; they are woken outside the lock.
  std::vector<AsyncSleeper> take_due_locked();

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::chrono::steady_clock::time_point now_;
  std::chrono::system_clock::time_point system_now_;
  std::size_t blocking_sleepers_ = 0;
  std::uint64_t next_id_ = 0;
  std::vector<AsyncSleeper> async_sleepers_;
};

// Installs a fake clock for the process while it exists.
class ScopedFakeClock {
 public:
  ScopedFakeClock() : clock_(std::make_shared<FakeClock>()), previous_(core::install_clock(clock_)) {}
  ~ScopedFakeClock() { core::install_clock(previous_); }
  FakeClock& operator*() { return *clock_; }
  FakeClock* operator->() { return clock_.get(); }

 private:
  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<core::Clock> previous_;
};

}  // namespace kelvra::testing
