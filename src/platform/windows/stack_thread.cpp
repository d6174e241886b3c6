/*
 * Runs work on a new thread with a chosen stack size and blocks until it ends. That wait keeps the
 * caller's function object alive while run_work uses it by pointer.
 */
#include "platform/stack_thread.hpp"

#include <windows.h>

#include <system_error>

namespace kelvra::platform {

namespace {
DWORD WINAPI run_work(LPVOID arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return 0;
}
}  // namespace

std::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& work) {
  // The flag makes stack_bytes the reserved address space; without it, the size would be the
  // initially committed memory.
  HANDLE thread = ::CreateThread(nullptr, stack_bytes, run_work, const_cast<std::function<void()>*>(&work),
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) return std::unexpected(std::system_category().message(static_cast<int>(::GetLastError())));
  ::WaitForSingleObject(thread, INFINITE);
  ::CloseHandle(thread);
  return {};
}

}  // namespace kelvra::platform
