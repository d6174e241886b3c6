#pragma once
// Dedicated threads: named, and never allowed to end the process with an escaping
// exception. A failure ends the thread and is logged; slots it held are poisoned by their guards.

#include <string>
#include <thread>
#include <utility>

#include "core/log.hpp"

namespace kelvra::core {

// Names the calling thread (at most 15 bytes are kept by the system).
void set_current_thread_name(const std::string& name);

// Runs f, catching everything; a failure is logged as the thread's panic, whose text (the
// exception's, or "unknown exception") is left in `panic`. Returns false on failure.
template <class F>
bool run_guarded(const std::string& name, F&& f, std::string& panic) noexcept {
  try {
    std::forward<F>(f)();
    return true;
  } catch (const std::exception& e) {
    panic = e.what();
  } catch (...) {
    panic = "unknown exception";
  }
  log_error(kRootTarget, "thread '{}' panicked: {}", name, panic);
  return false;
}

// The same for a caller that needs only the log line.
template <class F>
bool run_guarded(const std::string& name, F&& f) noexcept {
  std::string panic;
  return run_guarded(name, std::forward<F>(f), panic);
}

template <class F>
std::thread spawn_thread(std::string name, F f) {
  return std::thread([name = std::move(name), f = std::move(f)]() mutable {
    if (!name.empty()) set_current_thread_name(name);
    run_guarded(name, f);
  });
}

}  // namespace kelvra::core
