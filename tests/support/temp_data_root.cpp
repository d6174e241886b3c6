/*
 * Makes randomly named temporary folders and points the process's data and home folder variables
 * into one of them. Previous values collect in a map as variables change, and the destructor
 * writes them back before it deletes the tree. The environment is shared by the whole process, so
 * overlapping data roots must end in reverse order of creation.
 */
#include "support/temp_data_root.hpp"

#include <random>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "platform/environment.hpp"

namespace kelvra::testing {

namespace {
// A new folder of a random name below the system's temporary folder, made by this call
// (create_directory reports a folder that was there already).
std::filesystem::path make_temp_dir() {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto dir = base / fmt::format("kelvra-test-{:012x}", random() & 0xffffffffffffULL);
    std::error_code ec;
    // False without an error means the name is taken, so another is drawn, up to 100 times.
    if (std::filesystem::create_directory(dir, ec)) return dir;
    if (ec) throw std::runtime_error("creating a temporary folder failed: " + ec.message());
  }
  throw std::runtime_error("no free temporary folder name");
}
}  // namespace

TempDir::TempDir() : path_(make_temp_dir()) {}
TempDir::~TempDir() {
  // The error code form keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

TempDataRoot::TempDataRoot() : root_(make_temp_dir()) {
  local_ = root_ / "local";
  roaming_ = root_ / "roaming";
  home_ = root_ / "home";
  for (const auto& p : {local_, roaming_, home_}) std::filesystem::create_directories(p);
  set_env("LOCALAPPDATA", local_.string());
  set_env("APPDATA", roaming_.string());
  set_env("HOME", home_.string());
  set_env("XDG_DATA_HOME", std::nullopt);
  set_env("XDG_CONFIG_HOME", std::nullopt);
}

void TempDataRoot::set_env(const std::string& name, const std::optional<std::string>& value) {
  // Only the first call per name saves, so a second one cannot overwrite the value to restore.
  if (!saved_.contains(name)) {
    saved_[name] = platform::environment_variable(name.c_str());
  }
  platform::set_environment_variable(name, value);
}

TempDataRoot::~TempDataRoot() {
  for (const auto& [name, value] : saved_) platform::set_environment_variable(name, value);
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

}  // namespace kelvra::testing
