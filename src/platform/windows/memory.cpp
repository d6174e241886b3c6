#include "platform/memory.hpp"

#include <windows.h>

namespace kelvra::platform {

bool collect_freed_memory() {
  // mimalloc comes as a library of its own on Windows; without it loaded there is nothing to ask.
  using Collect = void (*)(bool force);
  static const auto collect = [] {
    const HMODULE mimalloc = ::GetModuleHandleW(L"mimalloc.dll");
    return mimalloc ? reinterpret_cast<Collect>(reinterpret_cast<void*>(::GetProcAddress(mimalloc, "mi_collect")))
                    : nullptr;
  }();
  if (!collect) return false;
  collect(true);
  return true;
}

}  // namespace kelvra::platform
