#include "support/fake_clock.hpp"

#include <algorithm>
#include <system_error>

#include <asio/error.hpp>
#include <asio/redirect_error.hpp>

namespace kelvra::testing {

struct FakeClock::AsyncSleeper {
  std::chrono::steady_clock::time_point deadline;
  std::shared_ptr<asio::steady_timer> timer;
};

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
  ++blocking_sleepers_;
  cv_.notify_all();
  cv_.wait(lk, [&] { return now_ >= deadline; });
  --blocking_sleepers_;
}

core::Task<void> FakeClock::async_sleep(std::chrono::nanoseconds d) {
  auto sleeper = std::make_shared<AsyncSleeper>();
  sleeper->timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                        asio::steady_timer::time_point::max());
  {
    std::lock_guard lk(mutex_);
    sleeper->deadline = now_ + d;
    if (sleeper->deadline <= now_) co_return;
    async_sleepers_.push_back(sleeper);
    cv_.notify_all();
  }
  std::error_code ec;
  co_await sleeper->timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  {
    std::lock_guard lk(mutex_);
    std::erase(async_sleepers_, sleeper);
  }
  // Woken by the fake time: a plain cancel of the timer. Cancelled by an abort: the
  // cancellation state of the task is set, and the next check throws.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) throw std::system_error(asio::error::operation_aborted);
}

void FakeClock::wake_due_locked() {
  for (auto& s : async_sleepers_) {
    if (s->deadline <= now_) {
      auto timer = s->timer;
      asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    }
  }
  cv_.notify_all();
}

void FakeClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lk(mutex_);
  now_ += d;
  system_now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  wake_due_locked();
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
