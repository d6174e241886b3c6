#pragma once
// Where everything the program keeps lives. Every location is computed afresh from the
// environment on each call (nothing is cached, nothing is created), so a test that points
// the variables elsewhere sees the new places at once.
//
// The data root follows the per-user application-data variables when they are set
// (LOCALAPPDATA, else the folder above APPDATA joined with "Local"); where neither is set,
// as on an ordinary Linux session, it is $XDG_DATA_HOME (default ~/.local/share). The legacy
// roaming folder is APPDATA, else $XDG_CONFIG_HOME (default ~/.config). A variable counts as
// set only when it holds an absolute path that is valid text.

#include <filesystem>
#include <optional>
#include <string_view>

namespace kelvra::paths {

inline constexpr std::string_view kLogTarget = "nuvrel_kelvra::paths";
inline constexpr std::string_view kAppFolderName = "com.nuvrel.kelvra";

// The data root: <base>/com.nuvrel.kelvra.
std::filesystem::path app_data_dir();
// The data root joined with "cache".
std::filesystem::path cache_dir();
// The per-user roaming data folder: APPDATA, else $XDG_CONFIG_HOME (default ~/.config).
std::filesystem::path roaming_data_base();
// APPDATA itself when it is set to an absolute path, else nothing (no fallback).
std::optional<std::filesystem::path> app_data_variable();
// Where earlier versions kept their data: <roaming base>/com.nuvrel.kelvra.
std::filesystem::path legacy_roaming_data_dir();

// The standard locations below the data root, in this order.
struct AppPaths {
  std::filesystem::path settings_file;
  std::filesystem::path history_file;
  std::filesystem::path watchers_file;
  std::filesystem::path jobs_file;
  std::filesystem::path models_dir;
  std::filesystem::path asr_models_dir;
  std::filesystem::path llm_models_dir;
  std::filesystem::path diarization_models_dir;
  std::filesystem::path vad_models_dir;
  std::filesystem::path turn_detector_dir;
  std::filesystem::path recordings_dir;
  std::filesystem::path meeting_recordings_dir;
  std::filesystem::path waveform_cache_dir;
};

AppPaths app_paths();

}  // namespace kelvra::paths
