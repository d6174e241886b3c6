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

// Runs f, catching everything; a failure is logged as the thread's panic. Returns false on failure.
template <class F>
bool run_guarded(const std::string& name, F&& f) noexcept {
  try {
    std::forward<F>(f)();
    return true;
  } catch (const std::exception& e) {
    log_error(kRootTarget, "thread '{}' panicked: {}", name, e.what());
  } catch (...) {
    log_error(kRootTarget, "thread '{}' panicked: unknown exception", name);
  }
  return false;
}

template <class F>
std::thread spawn_thread(std::string name, F f) {
  return std::thread([name = std::move(name), f = std::move(f)]() mutable {
    if (!name.empty()) set_current_thread_name(name);
    run_guarded(name, f);
  });
}

}  // namespace kelvra::core
