#include "platform/process.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace kelvra::platform {

ProcessId current_process_id() { return static_cast<ProcessId>(::getpid()); }

bool process_running(ProcessId id) {
  // An id no process can have is not one the system can answer for; keep what it names.
  if (id == 0 || id > static_cast<ProcessId>(std::numeric_limits<pid_t>::max())) return true;
  // EPERM: it runs, under another user.
  return ::kill(static_cast<pid_t>(id), 0) == 0 || errno != ESRCH;
}

}  // namespace kelvra::platform
