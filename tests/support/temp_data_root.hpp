#pragma once
// A temporary data root for one test: LOCALAPPDATA, APPDATA and HOME point at fresh
// temporary folders (XDG_DATA_HOME and XDG_CONFIG_HOME are cleared) until it is destroyed,
// when the previous values come back and the folders are removed.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace kelvra::testing {

class TempDataRoot {
 public:
  TempDataRoot();
  ~TempDataRoot();
  TempDataRoot(const TempDataRoot&) = delete;
  TempDataRoot& operator=(const TempDataRoot&) = delete;

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& local_app_data() const { return local_; }
  const std::filesystem::path& roaming_app_data() const { return roaming_; }
  const std::filesystem::path& home() const { return home_; }

  // Sets or clears (nullopt) a variable for the lifetime of this object.
  void set_env(const std::string& name, const std::optional<std::string>& value);

 private:
  std::filesystem::path root_, local_, roaming_, home_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// A fresh empty temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace kelvra::testing
