#include "paths/app_paths.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include "core/utf8.hpp"

namespace kelvra::paths {

namespace {

// A variable that is unset, not valid text, empty or a relative path counts as absent: a
// relative folder would move the data root with the working directory.
std::optional<std::filesystem::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !core::is_valid_utf8(v)) return std::nullopt;
  std::filesystem::path p(v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

// The folder above p, or nothing when p is a root. Trailing separators name the same folder
// ("/a/b/" is "/a/b"), so they are dropped first.
std::optional<std::filesystem::path> folder_above(std::filesystem::path p) {
  while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  if (!p.has_relative_path()) return std::nullopt;
  return p.parent_path();
}

// An XDG base folder: the variable when it holds an absolute path, else the default below
// HOME.
std::filesystem::path xdg_base(const char* variable, const char* default_below_home) {
  if (auto v = env_path(variable)) return *v;
  return env_path("HOME").value_or("/") / default_below_home;
}

}  // namespace

std::filesystem::path app_data_dir() {
  if (auto local = env_path("LOCALAPPDATA")) return *local / kAppFolderName;
  if (auto roaming = env_path("APPDATA")) {
    if (auto above = folder_above(*roaming)) return *above / "Local" / kAppFolderName;
    return *roaming / kAppFolderName;
  }
  return xdg_base("XDG_DATA_HOME", ".local/share") / kAppFolderName;
}

std::filesystem::path cache_dir() { return app_data_dir() / "cache"; }

std::filesystem::path legacy_roaming_data_dir() {
  if (auto roaming = env_path("APPDATA")) return *roaming / kAppFolderName;
  return xdg_base("XDG_CONFIG_HOME", ".config") / kAppFolderName;
}

AppPaths app_paths() {
  const auto root = app_data_dir();
  AppPaths p;
  p.settings_file = root / "settings.json";
  p.history_file = root / "history.json";
  p.watchers_file = root / "watchers.json";
  p.jobs_file = root / "jobs.json";
  p.models_dir = root / "models";
  p.asr_models_dir = p.models_dir / "asr";
  p.llm_models_dir = p.models_dir / "llm";
  p.diarization_models_dir = p.models_dir / "diarization";
  p.vad_models_dir = p.models_dir / "vad";
  p.turn_detector_dir = p.models_dir / "turn_detector";
  p.recordings_dir = root / "recordings";
  p.meeting_recordings_dir = p.recordings_dir / "meeting";
  p.waveform_cache_dir = root / "cache" / "waveform";
  return p;
}

}  // namespace kelvra::paths
