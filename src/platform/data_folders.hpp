#pragma once
// The per-user base folders the data root falls back to when neither LOCALAPPDATA nor
// APPDATA gives one.

#include <filesystem>
#include <functional>
#include <optional>

namespace kelvra::platform {

// Reads a variable as an absolute path, or nothing when it does not count as set.
using EnvPath = std::function<std::optional<std::filesystem::path>(const char* name)>;

// Linux: $XDG_DATA_HOME, else ~/.local/share. Windows: the root of the system drive, "C:\".
std::filesystem::path fallback_data_base(const EnvPath& env);
// Linux: $XDG_CONFIG_HOME, else ~/.config. Windows: "C:\".
std::filesystem::path fallback_roaming_base(const EnvPath& env);

}  // namespace kelvra::platform
