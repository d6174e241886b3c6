#pragma once
// The self-updater facility. Its endpoint and signature key are settings of the
// implementation; the one back end so far reports that no update exists.

#include <optional>
#include <string>
#include <vector>

#include "window-shell/types.hpp"

namespace kelvra::shell {

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string public_key;  // base64 text of the key against which update signatures are checked
};

struct UpdateInfo {
  std::string version;
  std::string notes;
};

class Updater {
 public:
  virtual ~Updater() = default;
  // Absent when the running version is current.
  virtual ShellResult<std::optional<UpdateInfo>> check() = 0;
};

class NoUpdateUpdater final : public Updater {
 public:
  explicit NoUpdateUpdater(UpdaterConfig config = {}) : config_(std::move(config)) {}
  ShellResult<std::optional<UpdateInfo>> check() override { return std::optional<UpdateInfo>{}; }
  const UpdaterConfig& config() const { return config_; }

 private:
  UpdaterConfig config_;
};

}  // namespace kelvra::shell
