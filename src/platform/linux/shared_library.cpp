/*
 * Opens libraries with dlopen, hands their handle to symbol lookup and closing, and finds the
 * running program's directory through /proc.
 */
#include "platform/shared_library.hpp"

#include <dlfcn.h>

#include <system_error>

namespace kelvra::platform {

std::expected<SharedLibrary, std::string> open_shared_library(const std::filesystem::path& absolute_path) {
  // dlopen would look up a name without a slash along its search path, so relative paths are
  // refused.
  if (!absolute_path.is_absolute()) return std::unexpected("not an absolute path: " + absolute_path.string());
  ::dlerror();
  void* h = ::dlopen(absolute_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    // The dlerror call before dlopen dropped any older error, so this text belongs to this
    // failure; it can be null.
    const char* err = ::dlerror();
    return std::unexpected(err ? std::string(err) : "cannot open " + absolute_path.string());
  }
  return SharedLibrary{h};
}

std::expected<SharedLibrary, std::string> open_system_library(const char* file_name) {
  ::dlerror();
  void* h = ::dlopen(file_name, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* err = ::dlerror();
    return std::unexpected(err ? std::string(err) : std::string(file_name) + " could not be opened");
  }
  return SharedLibrary{h};
}

void* shared_library_symbol(SharedLibrary library, const char* name) {
  if (!library.handle) return nullptr;
  return ::dlsym(library.handle, name);
}

void close_shared_library(SharedLibrary library) {
  if (library.handle) ::dlclose(library.handle);
}

std::filesystem::path executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // An unreadable link gives an empty path, not an exception.
  if (ec) return {};
  return exe.parent_path();
}

}  // namespace kelvra::platform
