#pragma once
// Whether this process runs fully elevated, and starting the program again as the user who
// elevated it. On Linux "fully elevated" means running as root through sudo or pkexec on
// behalf of another user; a root login of its own is not elevated.

#include <cstdint>
#include <optional>

namespace kelvra::platform {

// 1: default, 2: full (an elevated administrator), 3: limited. Nothing when it cannot be read.
inline constexpr std::uint32_t kElevationDefault = 1;
inline constexpr std::uint32_t kElevationFull = 2;
inline constexpr std::uint32_t kElevationLimited = 3;
std::optional<std::uint32_t> process_elevation_type();

// Starts this program's executable again, without arguments, as the normal user, and neither
// waits for it nor keeps it. True when the new process was started.
bool relaunch_as_normal_user();

}  // namespace kelvra::platform
