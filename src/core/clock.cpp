#include "core/clock.hpp"

#include <atomic>
#include <thread>

namespace kelvra::core {

namespace {
std::atomic<std::shared_ptr<Clock>>& clock_slot() {
  static std::atomic<std::shared_ptr<Clock>> slot{std::make_shared<SystemClock>()};
  return slot;
}
}  // namespace

std::uint64_t Clock::call_after(std::chrono::nanoseconds d, std::move_only_function<void()> wake) {
  // Only clocks that are not real_time() are asked; a real one wakes at once rather than never.
  (void)d;
  wake();
  return 0;
}

void Clock::cancel_wake(std::uint64_t id) { (void)id; }

void SystemClock::sleep(std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }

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
