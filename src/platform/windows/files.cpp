#include "platform/files.hpp"

#include <windows.h>

#include <algorithm>
#include <limits>

#include "win32_error.hpp"

namespace kelvra::platform {

namespace fs = std::filesystem;
using windows::last_win32_error;

namespace {

// Others may read, write and delete the file while it is open: the writer never locks a
// reader out, and a stale temporary can be removed by the next process.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE create_new(const fs::path& path) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_FILE_EXISTS && ::DeleteFileW(path.c_str())) {
    h = ::CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  return h;
}

std::error_code write_all(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), std::numeric_limits<DWORD>::max()));
    DWORD written = 0;
    if (!::WriteFile(h, bytes.data(), chunk, &written, nullptr)) return last_win32_error();
    if (written == 0) return std::make_error_code(std::errc::io_error);
    bytes.remove_prefix(written);
  }
  return {};
}

}  // namespace

std::error_code write_new_file_durably(const fs::path& path, std::string_view bytes, std::optional<fs::perms> mode) {
  const HANDLE h = create_new(path);
  if (h == INVALID_HANDLE_VALUE) return last_win32_error();
  std::error_code written = write_all(h, bytes);
  if (!written && !::FlushFileBuffers(h)) written = last_win32_error();
  if (!::CloseHandle(h) && !written) written = last_win32_error();
  if (!written && mode && (*mode & fs::perms::owner_write) == fs::perms::none &&
      !::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY)) {
    written = last_win32_error();
  }
  return written;
}

std::optional<fs::perms> regular_file_mode(const fs::path&) { return std::nullopt; }

// A reader that opened the target without FILE_SHARE_DELETE (as the C and C++ libraries
// do), or another writer's move in progress, holds the target for a moment; the move is
// tried again for up to two seconds (a loaded machine can hold it that long) before the
// refusal counts.
std::error_code replace_file(const fs::path& from, const fs::path& to) {
  constexpr ULONGLONG kRetryMs = 2000;
  const ULONGLONG start = ::GetTickCount64();
  for (;;) {
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
    const DWORD code = ::GetLastError();
    // A read-only target refuses the move with the same code, for good.
    const DWORD target_attributes = ::GetFileAttributesW(to.c_str());
    const bool read_only =
        target_attributes != INVALID_FILE_ATTRIBUTES && (target_attributes & FILE_ATTRIBUTE_READONLY) != 0;
    if ((code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) || read_only ||
        ::GetTickCount64() - start >= kRetryMs) {
      return windows::from_win32(code);
    }
    ::Sleep(1);
  }
}

// MOVEFILE_WRITE_THROUGH returns only once the move is on the disk.
void sync_folder(const fs::path&) {}

// The C++ library's copy_file refuses to replace an existing file on Windows.
std::error_code copy_file_replacing(const fs::path& from, const fs::path& to) {
  if (!::CopyFileW(from.c_str(), to.c_str(), FALSE)) return last_win32_error();
  return {};
}

std::error_code append_to_file(const fs::path& path, std::string_view bytes, bool durable) {
  const HANDLE h = ::CreateFileW(path.c_str(), FILE_APPEND_DATA, kShareAll, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                 nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_win32_error();
  DWORD written = 0;
  std::error_code ec;
  if (!::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr))
    ec = last_win32_error();
  else if (written != bytes.size())
    ec = std::make_error_code(std::errc::io_error);
  if (!ec && durable && !::FlushFileBuffers(h)) ec = last_win32_error();
  ::CloseHandle(h);
  return ec;
}

}  // namespace kelvra::platform
