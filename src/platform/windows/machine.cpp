/*
 * Answers questions about the host: memory size from the system call, processor names from the
 * registry, and the system's name. Failures show as 0 or a shorter list, not as errors.
 */
#include "platform/machine.hpp"

#include <windows.h>

#include <filesystem>

namespace kelvra::platform {

std::uint64_t total_physical_memory() {
  MEMORYSTATUSEX status{};
  // The call fails unless the structure's size is set first.
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return 0;
  return status.ullTotalPhys;
}

std::vector<std::string> processor_brands() {
  // One key per logical processor, numbered from 0, each with its brand name.
  std::vector<std::string> out;
  // The first number without a readable name ends the list: with keys 0 to 7, i = 8 stops it.
  for (unsigned i = 0;; ++i) {
    const std::wstring key = L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\" + std::to_wstring(i);
    DWORD bytes = 0;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"ProcessorNameString", RRF_RT_REG_SZ, nullptr, nullptr,
                     &bytes) != ERROR_SUCCESS)
      break;
    std::wstring name(bytes / sizeof(wchar_t), L'\0');
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"ProcessorNameString", RRF_RT_REG_SZ, nullptr, name.data(),
                     &bytes) != ERROR_SUCCESS)
      break;
    // The byte count includes the terminator: "ab" takes 6 bytes, so 3 units, cut back to 2 here.
    name.resize(wcsnlen(name.c_str(), name.size()));
    const std::u8string text = std::filesystem::path(name).u8string();
    out.emplace_back(text.begin(), text.end());
  }
  return out;
}

std::string_view os_name() { return "Windows"; }

}  // namespace kelvra::platform
