#include "platform/memory.hpp"

#include <dlfcn.h>

namespace kelvra::platform {

bool collect_freed_memory() {
  // Looked up rather than linked: linking mimalloc would make it the allocator of every
  // program that uses this library, the sanitizer builds of the tests among them.
  using Collect = void (*)(bool force);
  static const auto collect = reinterpret_cast<Collect>(::dlsym(RTLD_DEFAULT, "mi_collect"));
  if (!collect) return false;
  collect(true);
  return true;
}

}  // namespace kelvra::platform
