#pragma once
// Helpers for tests of threads that sleep on the fake clock: run a blocking call while the
// clock moves on, and wait (real time, bounded) for a condition another thread makes true.

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include "support/fake_clock.hpp"

namespace kelvra::testing {

// Runs fn on a thread of its own and moves the clock on in steps until fn has returned
// (a stop that waits for a thread polling on the clock, a restart's pause).
template <class F>
void while_advancing(FakeClock& clock, F&& fn, std::chrono::milliseconds step = std::chrono::milliseconds(50)) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    std::forward<F>(fn)();
    done.store(true);
  });
  while (!done.load()) {
    clock.advance(step);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  t.join();
}

// Polls the predicate until it holds or the limit passes; its last answer.
template <class P>
bool eventually(P&& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace kelvra::testing
