#include "platform/data_folders.hpp"

namespace kelvra::platform {

namespace {

// An XDG base folder: the variable when it holds an absolute path, else the default below
// HOME.
std::filesystem::path xdg_base(const EnvPath& env, const char* variable, const char* default_below_home) {
  if (auto v = env(variable)) return *v;
  return env("HOME").value_or("/") / default_below_home;
}

}  // namespace

std::filesystem::path fallback_data_base(const EnvPath& env) { return xdg_base(env, "XDG_DATA_HOME", ".local/share"); }

std::filesystem::path fallback_roaming_base(const EnvPath& env) { return xdg_base(env, "XDG_CONFIG_HOME", ".config"); }

}  // namespace kelvra::platform
