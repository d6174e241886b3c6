#include "paths/legacy_migration.hpp"

#include <array>
#include <string_view>

#include "core/log.hpp"
#include "paths/app_paths.hpp"
#include "paths/file_tree.hpp"
#include "platform/files.hpp"

namespace kelvra::paths {

namespace fs = std::filesystem;

namespace {

std::error_code system_rename(const fs::path& from, const fs::path& to) { return platform::replace_file(from, to); }

std::string describe(const std::error_code& ec) { return core::IoError::from_error_code(ec).display(); }

// Creates the data root and the folders every part of the program expects below it.
bool create_layout(const AppPaths& p, const fs::path& root) {
  for (const fs::path* dir : {&root, &p.asr_models_dir, &p.llm_models_dir, &p.diarization_models_dir, &p.vad_models_dir,
                              &p.turn_detector_dir, &p.recordings_dir, &p.meeting_recordings_dir, &p.waveform_cache_dir}) {
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) {
      core::log_error(kLogTarget, "[PATHS] Failed to create directories during migration: {}", describe(ec));
      return false;
    }
  }
  return true;
}

// True when path is a folder whose whole tree holds folders only: no file, no link.
bool holds_no_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(path, ec))) return false;
  fs::directory_iterator it(path, ec);
  if (ec) return false;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (!holds_no_file(it->path())) return false;
  }
  return !ec;
}

// Removes a tree of empty folders. Only empty folders are ever removed, so a file that
// appears meanwhile makes this fail rather than disappear.
void remove_empty_tree(const fs::path& path) {
  std::error_code ec;
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) remove_empty_tree(it->path());
  fs::remove(path, ec);
}

// A target counts as present when it exists and holds anything beyond empty folders. An
// empty-folder target is cleared so that the legacy item can take its place.
bool target_present(const fs::path& target) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(target, ec))) return false;
  if (!holds_no_file(target)) return true;
  remove_empty_tree(target);
  return false;
}

bool source_exists(const fs::path& source) {
  std::error_code ec;
  return fs::exists(source, ec);
}

std::error_code move_into_place(const RenameFn& rename, const fs::path& source, const fs::path& target) {
  std::error_code ec;
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  if (ec) return ec;
  return rename(source, target);
}

void migrate_item(const RenameFn& rename, std::string_view name, const fs::path& source, const fs::path& target) {
  if (!source_exists(source) || target_present(target)) return;
  core::log_info(kLogTarget, "[PATHS] Migrating {} from {} to {}", name, source.string(), target.string());
  const auto moved = move_into_place(rename, source, target);
  if (!moved) {
    core::log_info(kLogTarget, "[PATHS] Migrated {} successfully", name);
    return;
  }
  core::log_error(kLogTarget, "[PATHS] Failed to migrate {}: {}. Will copy instead.", name, describe(moved));
  if (auto copied = copy_dir_recursive(source, target); !copied) {
    core::log_error(kLogTarget, "[PATHS] Copy fallback also failed for {}: {}", name, copied.error().display());
    return;
  }
  (void)remove_path(source);
  core::log_info(kLogTarget, "[PATHS] Migrated {} via copy+delete", name);
}

void migrate_cache(const RenameFn& rename, const fs::path& source, const fs::path& target) {
  if (!source_exists(source) || target_present(target)) return;
  core::log_info(kLogTarget, "[PATHS] Migrating cache from {} to {}", source.string(), target.string());
  const auto moved = move_into_place(rename, source, target);
  if (!moved) return;
  if (auto copied = copy_dir_recursive(source, target); !copied) {
    core::log_error(kLogTarget, "[PATHS] Cache migration failed: {} / {}", describe(moved), copied.error().display());
    return;
  }
  (void)remove_path(source);
}

}  // namespace

void migrate_legacy_data() { migrate_legacy_data(system_rename); }

void migrate_legacy_data(const RenameFn& rename) {
  const AppPaths p = app_paths();
  const fs::path root = app_data_dir();
  if (!create_layout(p, root)) return;

  const fs::path legacy = legacy_roaming_data_dir();
  if (legacy == root) return;

  const std::array<std::pair<std::string_view, fs::path>, 9> items{{
      {"models", p.models_dir},
      {"recordings", p.recordings_dir},
      {"history.json", p.history_file},
      {"watchers.json", p.watchers_file},
      {"jobs.json", p.jobs_file},
      {"settings.json", p.settings_file},
      {"pipelines.json", root / "pipelines.json"},
      {"ai_prompts.json", root / "ai_prompts.json"},
      {"ai-panel", root / "ai-panel"},
  }};
  for (const auto& [name, target] : items) migrate_item(rename, name, legacy / name, target);
  migrate_cache(rename, legacy / "cache", cache_dir());

  // A legacy folder moved in may lack parts of the layout; put them back.
  create_layout(p, root);

  // The end-of-turn detector's model stays in its folder under HOME: that is where the
  // detector loads it from, and moving it would make it download the model again.
}

}  // namespace kelvra::paths
