/*
 * Loads libraries, looks up their symbols and finds the program's own folder. Both open functions
 * return a handle to pass to shared_library_symbol and finally to close_shared_library, which
 * releases one reference. A failed open gives text built from the thread's last error, so that
 * must be read before other system calls replace it.
 */
#include "platform/shared_library.hpp"

#include <windows.h>

#include <vector>

#include "platform/path_text.hpp"

namespace kelvra::platform {

namespace {

// "<what>: " and the system's message for the last error, or "error <code>" without one.
std::string last_error_text(const std::string& what) {
  const DWORD code = ::GetLastError();
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system stores its own allocation in buffer, hence the cast of its
  // address and the LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 alone, as no
  // arguments are supplied.
  const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n && buffer) {
    std::wstring w(buffer, n);
    while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ')) w.pop_back();
    text = path_bytes(std::filesystem::path(w));
  }
  if (buffer) ::LocalFree(buffer);
  if (text.empty()) text = "error " + std::to_string(code);
  return what + ": " + text;
}

}  // namespace

std::expected<SharedLibrary, std::string> open_shared_library(const std::filesystem::path& absolute_path) {
  // The search beside the library, used below, requires a full path.
  if (!absolute_path.is_absolute()) return std::unexpected("not an absolute path: " + path_bytes(absolute_path));
  // Dependencies are looked for beside the library and in System32 only.
  HMODULE h = ::LoadLibraryExW(absolute_path.c_str(), nullptr,
                               LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!h) return std::unexpected(last_error_text(path_bytes(absolute_path)));
  return SharedLibrary{reinterpret_cast<void*>(h)};
}

std::expected<SharedLibrary, std::string> open_system_library(const char* file_name) {
  const std::wstring wide = path_from_bytes(file_name).wstring();
  HMODULE h = ::LoadLibraryW(wide.c_str());
  if (!h) return std::unexpected(last_error_text(file_name));
  return SharedLibrary{reinterpret_cast<void*>(h)};
}

void* shared_library_symbol(SharedLibrary library, const char* name) {
  // A null handle would make GetProcAddress fail, so it gives the same null result as a missing
  // symbol.
  if (!library.handle) return nullptr;
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library.handle), name));
}

void close_shared_library(SharedLibrary library) {
  if (library.handle) ::FreeLibrary(static_cast<HMODULE>(library.handle));
}

std::filesystem::path executable_dir() {
  std::vector<wchar_t> buf(32768);
  DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  // A truncated path returns the full buffer size, so n equal to 32768 counts as failure and gives
  // an empty path.
  if (n == 0 || n >= buf.size()) return {};
  return std::filesystem::path(std::wstring(buf.data(), n)).parent_path();
}

}  // namespace kelvra::platform
