#include "platform/shared_library.hpp"

#include <windows.h>

#include <vector>

namespace kelvra::platform {

std::expected<SharedLibrary, std::string> open_shared_library(const std::filesystem::path& absolute_path) {
  if (!absolute_path.is_absolute()) return std::unexpected("not an absolute path: " + absolute_path.string());
  // Dependencies are looked for beside the library and in System32 only.
  HMODULE h = ::LoadLibraryExW(absolute_path.c_str(), nullptr,
                               LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!h) return std::unexpected("cannot open " + absolute_path.string() + " (error " + std::to_string(::GetLastError()) + ")");
  return SharedLibrary{reinterpret_cast<void*>(h)};
}

void* shared_library_symbol(SharedLibrary library, const char* name) {
  if (!library.handle) return nullptr;
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library.handle), name));
}

std::filesystem::path executable_dir() {
  std::vector<wchar_t> buf(32768);
  DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0 || n >= buf.size()) return {};
  return std::filesystem::path(std::wstring(buf.data(), n)).parent_path();
}

}  // namespace kelvra::platform
