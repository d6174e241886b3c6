/*
 * Reads and sets the process's environment variables, with UTF-8 strings on the caller's side and
 * UTF-16 on the Windows side. Names and new values are widened on the way in, and values read are
 * narrowed on the way out.
 */
#include "platform/environment.hpp"

#include <windows.h>

#include <vector>

namespace kelvra::platform {

namespace {

std::wstring widen(const std::string& text) {
  // The conversion call rejects a zero length, so empty text is answered here.
  if (text.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// Strict conversion: an unpaired surrogate yields nullopt instead of a replacement character, and
// environment_variable passes that on to its caller.
std::optional<std::string> narrow(const std::wstring& text) {
  if (text.empty()) return std::string();
  const int n = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

}  // namespace

std::optional<std::string> environment_variable(const char* name) {
  const std::wstring wide_name = widen(name);
  std::vector<wchar_t> buffer(256);
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    // On success n leaves out the terminator; when the buffer is too small it is the size needed,
    // terminator included. A value of 256 characters first returns 257, the buffer grows to that,
    // and the next pass returns 256. Looping also covers a value that grows between calls.
    if (n < buffer.size()) return narrow(std::wstring(buffer.data(), n));
    buffer.resize(n);
  }
}

void set_environment_variable(const std::string& name, const std::optional<std::string>& value) {
  const std::wstring wide_name = widen(name);
  // An empty string sets the variable to an empty value, while nullopt deletes it.
  if (value) {
    const std::wstring wide_value = widen(*value);
    ::SetEnvironmentVariableW(wide_name.c_str(), wide_value.c_str());
  } else {
    ::SetEnvironmentVariableW(wide_name.c_str(), nullptr);
  }
}

}  // namespace kelvra::platform
