#include "support/temp_data_root.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace kelvra::testing {

namespace {
std::filesystem::path make_temp_dir() {
  std::string templ = (std::filesystem::temp_directory_path() / "kelvra-test-XXXXXX").string();
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  return templ;
}
}  // namespace

TempDir::TempDir() : path_(make_temp_dir()) {}
TempDir::~TempDir() {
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
  if (!saved_.contains(name)) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

TempDataRoot::~TempDataRoot() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

}  // namespace kelvra::testing
