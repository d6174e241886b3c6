#pragma once
// The identity of this process and whether another one still runs.

#include <cstdint>

namespace kelvra::platform {

using ProcessId = std::uint32_t;

ProcessId current_process_id();

// False only when the system says no process of that id exists; a process that runs but
// that we may not inspect counts as running, and so does an id outside the system's range.
bool process_running(ProcessId id);

}  // namespace kelvra::platform
