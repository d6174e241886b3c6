#include "platform/thread_name.hpp"

#include <windows.h>

#include "platform/path_text.hpp"

namespace kelvra::platform {

void set_current_thread_name(const std::string& name) {
  // SetThreadDescription came with Windows 10 1607; older systems (and Wine before 5) lack
  // it, so it is looked up rather than linked.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description = [] {
    const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    return kernel ? reinterpret_cast<SetDescription>(
                        reinterpret_cast<void*>(::GetProcAddress(kernel, "SetThreadDescription")))
                  : nullptr;
  }();
  if (!set_description) return;
  const std::wstring wide = path_from_bytes(name).native();
  (void)set_description(::GetCurrentThread(), wide.c_str());
}

}  // namespace kelvra::platform
