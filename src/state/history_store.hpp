#pragma once
// The history store: the past transcripts, newest first, mirrored whole in history.json in
// the data folder, which only this store writes. Each change rewrites the file at once.
//
// Two locks: the application state's slot `history_store` around the store, which callers
// take first and hold across each call, and the store's own `items` around the list, which
// the operations take inside (twice for a change: once for the change, once to save).

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/slot.hpp"
#include "records/history_item.hpp"

namespace kelvra::state {

inline constexpr std::string_view kHistoryTarget = "nuvrel_kelvra::state::history";
// At most this many items after an insertion; the oldest go.
inline constexpr std::size_t kHistoryLimit = 100;

struct HistoryStore {
  std::filesystem::path path;
  core::SharedSlot<std::vector<records::HistoryItem>> items =
      core::make_shared_slot<std::vector<records::HistoryItem>>("items");
  // Set when history.json was damaged and could not be moved aside: the file is kept as the
  // user's data, and saving (which would replace it) fails instead.
  bool keep_damaged_file = false;
};

// Builds the store from history.json (a missing, unreadable or damaged file gives an empty
// list; the last two are moved aside). Never fails and writes nothing.
HistoryStore history_load();

// Writes the whole list to history.json (indented, two spaces), atomically.
core::Result<void> history_save(HistoryStore& store);

// Replaces the item with the same id in place, or puts the new one first and drops what lies
// beyond the 100th; then saves. Dropped items' files stay on disk.
core::Result<void> history_add_item(HistoryStore& store, records::HistoryItem item);

// A copy of the whole list, newest first; a poisoned lock is logged and read all the same.
std::vector<records::HistoryItem> history_list_items(HistoryStore& store);

// Removes the first item with the id and, unless it keeps its audio, deletes its audio files,
// but only regular files inside the recordings folder (others are logged and left); saves,
// also when no item had the id.
core::Result<void> history_delete_item(HistoryStore& store, std::string_view id);

// Removes every item (no other file is touched) and saves.
core::Result<void> history_clear(HistoryStore& store);

// Title and audio updates of the first item with the id; no such item: success, no save.
core::Result<void> history_set_title(HistoryStore& store, std::string_view id, std::string title);
// Nothing removes the title.
core::Result<void> history_update_title(HistoryStore& store, std::string_view id, std::optional<std::string> title);
core::Result<void> history_update_audio_paths(HistoryStore& store, std::string_view id, std::vector<std::string> paths);

// Records post-processing: the status; a text given replaces the item's text and its
// preview (first 100 characters and "..."); artefact paths given are appended as they are,
// also when already listed. No such item: success, no save.
core::Result<void> history_update_postprocessing(HistoryStore& store, std::string_view id,
                                                 records::PostprocessingStatus status,
                                                 std::optional<std::string> text,
                                                 std::optional<std::vector<std::string>> artifact_paths);

}  // namespace kelvra::state
