#pragma once
// The process's environment variables, as UTF-8 text (Windows keeps them in UTF-16).

#include <optional>
#include <string>

namespace kelvra::platform {

// The value, or nothing when the variable is unset. On Linux the bytes come as they are,
// valid UTF-8 or not; on Windows a value that is not valid UTF-16 counts as unset.
std::optional<std::string> environment_variable(const char* name);

// Sets the variable, or removes it for nullopt.
void set_environment_variable(const std::string& name, const std::optional<std::string>& value);

}  // namespace kelvra::platform
