#include "platform/data_folders.hpp"

namespace kelvra::platform {

// Without the per-user variables there is no profile to go by; the root of the system
// drive is where such a process would find its data on Windows.
std::filesystem::path fallback_data_base(const EnvPath&) { return std::filesystem::path(L"C:\\"); }

std::filesystem::path fallback_roaming_base(const EnvPath&) { return std::filesystem::path(L"C:\\"); }

}  // namespace kelvra::platform
