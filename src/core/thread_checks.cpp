#include "core/thread_checks.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/log.hpp"

namespace kelvra::core {

namespace {
thread_local bool tl_runtime_worker = false;
thread_local int tl_slot_guards = 0;
}  // namespace

bool is_runtime_worker() noexcept { return tl_runtime_worker; }
void mark_runtime_worker() noexcept { tl_runtime_worker = true; }

int held_slot_guards() noexcept { return tl_slot_guards; }
void note_slot_guard_taken() noexcept { ++tl_slot_guards; }
void note_slot_guard_released() noexcept { --tl_slot_guards; }

void thread_rule_broken(std::string_view what) noexcept {
  try {
    log_error(kRootTarget, "threading rule broken: {}", what);
  } catch (...) {
  }
  // Also straight to standard error: the log sink may be the thing that is stuck.
  std::fprintf(stderr, "threading rule broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace kelvra::core
