#pragma once
// Two small stores of files under the data folder that the pages use: the waveform cache
// (cache/waveform, cleared of old files once per start) and the AI-panel file of a history
// item (ai-panel/<id>.json, whose text the core never looks into).

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include "core/error.hpp"

namespace kelvra::commands {

inline constexpr std::string_view kCacheTarget = "nuvrel_kelvra::commands::cache";

// Files in the cache folder older than these go; ".wav" files sooner.
inline constexpr std::chrono::seconds kWavCacheAge{86'400};
inline constexpr std::chrono::seconds kOtherCacheAge{604'800};

// The cache folder, created when missing ("Failed to create cache directory: <error>").
core::TextResult<std::filesystem::path> cache_waveform_dir();
// Its path as text ("Cache path contains invalid UTF-8" when it is none).
core::TextResult<std::string> get_cache_dir();

// Removes the regular files directly in the cache folder that are older than their limit
// (the process clock's present time less their modification time); sub-folders stay.
// Every problem is an info line; it never fails.
void cleanup_cache();
// Runs cleanup_cache once on a thread of its own that nobody waits for.
void start_cache_cleanup();

// ai-panel/<id>.json for an id made only of ASCII letters, digits, "-" and "_" ("Invalid
// history_id: <id>" otherwise, before anything is touched); the folder is created.
core::TextResult<std::filesystem::path> ai_panel_path(std::string_view history_id);
// The stored text; nothing when none is stored.
core::TextResult<std::optional<std::string>> load_ai_panel(std::string_view history_id);
core::TextResult<> save_ai_panel(std::string_view history_id, std::string_view payload);
// Nothing stored is success.
core::TextResult<> clear_ai_panel(std::string_view history_id);

}  // namespace kelvra::commands
