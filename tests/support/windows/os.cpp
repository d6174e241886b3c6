/*
 * Answers the tests' questions to the operating system on Windows. Fifos and a second file system
 * are reported as not available, while the process and file helpers use Win32 calls and close the
 * handles they open.
 */
#include "support/os.hpp"

#include <windows.h>

#include <stdexcept>
#include <string>

namespace kelvra::testing {

bool make_fifo(const std::filesystem::path&) { return false; }

std::optional<std::filesystem::path> folder_on_other_file_system(const std::filesystem::path&) { return std::nullopt; }

// Runs the command interpreter with a command that ends it at once.
std::uint32_t ended_process_id() {
  // A named, writable string, because CreateProcessW may change the command line in place.
  std::wstring command = L"cmd.exe /c exit 0";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                        &process)) {
    throw std::runtime_error("CreateProcessW failed: " + std::to_string(::GetLastError()));
  }
  ::WaitForSingleObject(process.hProcess, INFINITE);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return static_cast<std::uint32_t>(process.dwProcessId);
}

std::uint64_t file_identity(const std::filesystem::path& path) {
  // Attributes can be read with no access rights asked for, and the backup flag lets the call open
  // folders too.
  HANDLE h = ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 0;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = ::GetFileInformationByHandle(h, &info) != 0;
  ::CloseHandle(h);
  // Two 32-bit halves make the number: high 1 and low 2 give 0x100000002. Zero stands for failure.
  return ok ? (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow : 0;
}

}  // namespace kelvra::testing
