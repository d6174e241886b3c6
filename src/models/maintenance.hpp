#pragma once
// Start-up maintenance of the models folder, before any model is loaded:
// migrate_legacy_models moves what older releases kept elsewhere into models/ (on every
// start; an entry whose destination exists is left alone, so repeated runs are harmless), and
// cleanup_non_canonical_models removes, once per installation, the speech models outside the
// supported line-up and the metadata files that lost their model. Neither fails: what cannot
// be listed, renamed, copied or removed is skipped after its log line.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "models/registry.hpp"

namespace kelvra::models {

struct MigrationFolders {
  std::optional<std::filesystem::path> legacy_models;       // <profile>/.voice-kelvra/models
  std::optional<std::filesystem::path> legacy_diarization;  // <local data base>/voice-kelvra/models
  std::filesystem::path asr;
  std::filesystem::path vad;
  std::filesystem::path diarization;
};

// The folders of this user: the profile folder from HOME (none without one), the local data
// base above the data root.
MigrationFolders default_migration_folders();

// How an entry is moved; std::filesystem::rename unless a test fails it.
using RenameEntry = std::function<void(const std::filesystem::path& from, const std::filesystem::path& to,
                                       std::error_code& ec)>;

void migrate_legacy_models();
void migrate_legacy_models(const MigrationFolders& folders, const RenameEntry& rename);

struct CleanupResult {
  std::vector<std::string> deleted_ids;
  std::vector<ModelInfo> remaining_streaming;
};

// Over models/asr. The engine's built-in English model stays and counts among the remaining
// streaming models: it is what the program recognises with out of the box.
CleanupResult cleanup_non_canonical_models();

}  // namespace kelvra::models
