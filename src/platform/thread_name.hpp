#pragma once
// Names the calling thread for debuggers and crash reports.

#include <string>

namespace kelvra::platform {

// The name may be cut to what the system keeps (15 bytes on Linux).
void set_current_thread_name(const std::string& name);

}  // namespace kelvra::platform
