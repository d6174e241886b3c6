#include "core/clock.hpp"

#include <atomic>
#include <thread>

#include <fmt/format.h>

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

std::string rfc3339_utc(std::chrono::system_clock::time_point when, Rfc3339Fraction fraction) {
  using namespace std::chrono;
  const auto seconds = floor<std::chrono::seconds>(when);
  const auto nanos = duration_cast<nanoseconds>(when - seconds).count();
  const auto day = floor<days>(seconds);
  const year_month_day date{day};
  const hh_mm_ss time{seconds - day};
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                 time.hours().count(), time.minutes().count(), time.seconds().count());
  if (fraction == Rfc3339Fraction::nanoseconds) {
    text += fmt::format(".{:09}", nanos);
  } else if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      text += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      text += fmt::format(".{:06}", nanos / 1'000);
    } else {
      text += fmt::format(".{:09}", nanos);
    }
  }
  return text + "+00:00";
}

}  // namespace kelvra::core
