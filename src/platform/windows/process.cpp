#include "platform/process.hpp"

#include <windows.h>

namespace kelvra::platform {

ProcessId current_process_id() { return static_cast<ProcessId>(::GetCurrentProcessId()); }

bool process_running(ProcessId id) {
  if (id == 0) return true;
  const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(id));
  if (!process) {
    // No process of that id; access denied means one runs that is not ours to inspect.
    return ::GetLastError() != ERROR_INVALID_PARAMETER;
  }
  DWORD exit_code = 0;
  const bool running = ::GetExitCodeProcess(process, &exit_code) == 0 || exit_code == STILL_ACTIVE;
  ::CloseHandle(process);
  return running;
}

}  // namespace kelvra::platform
