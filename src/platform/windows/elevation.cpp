/*
 * Reports how the current process's token is elevated, and starts the same executable again
 * through the desktop shell. The two functions share no state, and a failed Windows call comes
 * back as an empty optional or false.
 */
#include "platform/elevation.hpp"

#include <windows.h>

#include <string>

namespace kelvra::platform {

std::optional<std::uint32_t> process_elevation_type() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return std::nullopt;
  TOKEN_ELEVATION_TYPE type{};
  DWORD size = 0;
  const bool read = ::GetTokenInformation(token, TokenElevationType, &type, sizeof(type), &size) != 0;
  ::CloseHandle(token);
  if (!read) return std::nullopt;
  return static_cast<std::uint32_t>(type);
}

bool relaunch_as_normal_user() {
  // The desktop shell runs unelevated; a program it starts does too.
  std::wstring exe(32768, L'\0');
  const DWORD n = ::GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()));
  // A result equal to the buffer size means the path was cut short, so it is refused like an
  // outright failure.
  if (n == 0 || n >= exe.size()) return false;
  exe.resize(n);
  std::wstring command_line = L"\"C:\\Windows\\explorer.exe\" \"" + exe + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(L"C:\\Windows\\explorer.exe", command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &info)) {
    return false;
  }
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  // True means only that explorer.exe was started; its handles are closed without waiting, and
  // this process keeps running.
  return true;
}

}  // namespace kelvra::platform
