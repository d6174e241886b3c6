#pragma once
// The start-up migration of data that earlier versions kept in the legacy roaming folder.

#include <filesystem>
#include <functional>
#include <system_error>

namespace kelvra::paths {

// Moves one path to another within a file system; an error makes the migration copy instead.
using RenameFn = std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)>;

// Creates the data-folder layout, then moves each legacy item (models, recordings, the state
// files, pipelines, prompts, the AI-panel folder, the cache) into the data root unless the
// data root already has it. A move that cannot be a rename becomes a copy followed by the
// removal of the legacy item. A target folder that holds no file at all (only the empty
// layout made here) counts as absent. Every failure is logged; nothing stops the start.
void migrate_legacy_data();
// The same, moving with the given function (tests use it to make renames fail).
void migrate_legacy_data(const RenameFn& rename);

}  // namespace kelvra::paths
