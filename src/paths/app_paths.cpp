#include "paths/app_paths.hpp"

#include <optional>
#include <string>

#include "core/utf8.hpp"
#include "platform/data_folders.hpp"
#include "platform/environment.hpp"
#include "platform/path_text.hpp"

namespace kelvra::paths {

namespace {

// A variable that is unset, not valid text, empty or a relative path counts as absent: a
// relative folder would move the data root with the working directory.
std::optional<std::filesystem::path> env_path(const char* name) {
  const auto v = platform::environment_variable(name);
  if (!v || !core::is_valid_utf8(*v)) return std::nullopt;
  std::filesystem::path p = platform::path_from_bytes(*v);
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

}  // namespace

std::filesystem::path app_data_dir() {
  if (auto local = env_path("LOCALAPPDATA")) return *local / kAppFolderName;
  if (auto roaming = env_path("APPDATA")) {
    if (auto above = folder_above(*roaming)) return *above / "Local" / kAppFolderName;
    return *roaming / kAppFolderName;
  }
  return platform::fallback_data_base(env_path) / kAppFolderName;
}

std::filesystem::path cache_dir() { return app_data_dir() / "cache"; }

std::filesystem::path roaming_data_base() {
  if (auto roaming = env_path("APPDATA")) return *roaming;
  return platform::fallback_roaming_base(env_path);
}

std::optional<std::filesystem::path> app_data_variable() { return env_path("APPDATA"); }

std::filesystem::path legacy_roaming_data_dir() { return roaming_data_base() / kAppFolderName; }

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
