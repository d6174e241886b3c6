/*
 * Reads and changes the process environment through getenv, setenv and unsetenv; a value is copied
 * out, so later changes do not reach it.
 */
#include "platform/environment.hpp"

#include <cstdlib>

namespace kelvra::platform {

std::optional<std::string> environment_variable(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

void set_environment_variable(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace kelvra::platform
