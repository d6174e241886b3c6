#pragma once
// Run-time checks of the threading rules, in builds with KELVRA_THREAD_CHECKS:
//  - a slot guard is released on the thread that took it (a guard held across a co_await
//    may resume on another worker, and a std::mutex unlocked there is undefined behaviour);
//  - nobody blocks waiting for the main thread from a task-runtime worker (use
//    co_await shell.on_main(fn)) or while holding a slot guard (the main thread's handlers
//    take slots too).
// A broken rule is a programming error: it is logged and the process aborts, so that tests
// find it where it happens.

#include <string_view>

namespace kelvra::core {

#if defined(KELVRA_THREAD_CHECKS) && KELVRA_THREAD_CHECKS
inline constexpr bool kThreadChecks = true;
#else
inline constexpr bool kThreadChecks = false;
#endif

// True on the threads that run tasks (not on the blocking pool's threads).
bool is_runtime_worker() noexcept;
void mark_runtime_worker() noexcept;

// Slot guards held by the calling thread.
int held_slot_guards() noexcept;
void note_slot_guard_taken() noexcept;
void note_slot_guard_released() noexcept;

[[noreturn]] void thread_rule_broken(std::string_view what) noexcept;

}  // namespace kelvra::core
