/*
 * Keeps a steady and a system time under one mutex, with two kinds of sleepers measured against
 * the steady one: blocked threads, which are only counted, and callbacks, which wait in a list
 * with their deadlines. advance() moves both times, takes the due callbacks out of the list and
 * runs them after unlocking. A test calls wait_for_sleepers() before advance(), so that the
 * deadline is set before the time moves.
 */
#include "support/fake_clock.hpp"

#include <algorithm>
#include <iterator>

namespace kelvra::testing {

FakeClock::FakeClock()
    : now_(std::chrono::steady_clock::time_point{} + std::chrono::hours(1)),
      system_now_(std::chrono::sys_days{std::chrono::year{2025} / 1 / 2} + std::chrono::hours(3) +
                  std::chrono::minutes(4) + std::chrono::seconds(5)) {}

std::chrono::steady_clock::time_point FakeClock::now() const {
  std::lock_guard lk(mutex_);
  return now_;
}

std::chrono::system_clock::time_point FakeClock::system_now() const {
  std::lock_guard lk(mutex_);
  return system_now_;
}

void FakeClock::sleep(std::chrono::nanoseconds d) {
  std::unique_lock lk(mutex_);
  auto deadline = now_ + d;
  // Counted before the notify, so that a thread in wait_for_sleepers() sees this sleeper.
  ++blocking_sleepers_;
  cv_.notify_all();
  cv_.wait(lk, [&] { return now_ >= deadline; });
  --blocking_sleepers_;
}

std::uint64_t FakeClock::call_after(std::chrono::nanoseconds d, std::move_only_function<void()> wake) {
  std::unique_lock lk(mutex_);
  const std::uint64_t id = ++next_id_;
  const auto deadline = now_ + d;
  if (deadline <= now_) {
    // Unlocked first, as wake may call back into this clock and the mutex is not recursive.
    lk.unlock();
    wake();
    return id;
  }
  async_sleepers_.push_back(AsyncSleeper{id, deadline, std::move(wake)});
  cv_.notify_all();
  return id;
}

void FakeClock::cancel_wake(std::uint64_t id) {
  std::lock_guard lk(mutex_);
  std::erase_if(async_sleepers_, [&](const AsyncSleeper& s) { return s.id == id; });
  cv_.notify_all();
}

std::vector<FakeClock::AsyncSleeper> FakeClock::take_due_locked() {
  std::vector<AsyncSleeper> due;
  // Stable, so callbacks due together run in the order they were registered, not by deadline.
  auto it = std::stable_partition(async_sleepers_.begin(), async_sleepers_.end(),
                                  [&](const AsyncSleeper& s) { return s.deadline > now_; });
  std::move(it, async_sleepers_.end(), std::back_inserter(due));
  async_sleepers_.erase(it, async_sleepers_.end());
  cv_.notify_all();
  return due;
}

void FakeClock::advance(std::chrono::nanoseconds d) {
  std::vector<AsyncSleeper> due;
  {
    std::lock_guard lk(mutex_);
    now_ += d;
    system_now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    due = take_due_locked();
  }
  for (auto& s : due) s.wake();
}

void FakeClock::set_system_time(std::chrono::system_clock::time_point t) {
  std::lock_guard lk(mutex_);
  system_now_ = t;
}

std::size_t FakeClock::sleepers() const {
  std::lock_guard lk(mutex_);
  return blocking_sleepers_ + async_sleepers_.size();
}

bool FakeClock::wait_for_sleepers(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mutex_);
  return cv_.wait_for(lk, limit, [&] { return blocking_sleepers_ + async_sleepers_.size() >= n; });
}

}  // namespace kelvra::testing
