#pragma once
// Runs work on a new thread with a stack of a given size and waits for it to end.

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace kelvra::platform {

// The system's error text when the thread could not be started.
std::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& work);

}  // namespace kelvra::platform
