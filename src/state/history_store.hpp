#pragma once
// The history store: the past transcripts, newest first, mirrored whole in history.json in
// the data folder, which only this store writes. Each change rewrites the file at once.
// Beside it, history_recordings.json lists every recording an item has named, so that a
// recording whose item the user deleted, cleared or let age out is known as one the history
// held (and not taken for a meeting that never reached it).
//
// Two locks: the application state's slot `history_store` around the store, which callers
// take first and hold across each call, and the store's own `items` around the list, which
// the operations take inside (twice for a change: once for the change, once to save).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/events.hpp"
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
  // The recordings items have named (paths as the items gave them), kept while the file is on
  // disk; `held_changed` until history_save writes them out.
  std::vector<std::string> held_recordings;
  bool held_changed = false;
};

// Builds the store from history.json (a missing, unreadable or damaged file gives an empty
// list; the last two are moved aside). Never fails and writes nothing.
HistoryStore history_load();

// Writes the whole list to history.json (indented, two spaces), atomically; then, when they
// changed, the recordings the history held.
core::Result<void> history_save(HistoryStore& store);

// Replaces the item with the same id in place, or puts the new one first and drops what lies
// beyond the 100th; then saves. Dropped items' files stay on disk.
core::Result<void> history_add_item(HistoryStore& store, records::HistoryItem item);

// ---- a new item, as every mode and the pages store one ----

// Where storing a new item stopped: its fresh id could not be had, the application state's
// slot was poisoned, or the store failed. The text is the failure's display text.
struct NewItemError {
  enum class Step : std::uint8_t { id, slot, store };
  Step step;
  std::string text;
};
// The stored item's id.
using NewItemResult = std::expected<std::string, NewItemError>;

// What storing a new item fills in, how it takes the slot and whom it tells.
struct NewItemOptions {
  // The item gets a fresh random id, the time now (UTC, nanoseconds) and its kind's preview of
  // its text (records::preview_for); what is switched off stays as the maker set it.
  bool fresh_id = true;
  bool stamp_now = true;
  core::Rfc3339Fraction stamp_fraction = core::Rfc3339Fraction::nanoseconds;
  bool kind_preview = true;
  // A poisoned slot is logged and used all the same; otherwise it is the failure.
  bool lenient_lock = false;
  // Hears the outcome before anybody is told (the maker's own log lines).
  std::function<void(const NewItemResult&)> report = {};
  // Once the item is stored the pages hear `stored_event` with its id (when one is named),
  // then "history-updated" (payload null); "history-updated" also after a failure when
  // `announce_failure` is set. No pages: nobody is told.
  core::EventSink* pages = nullptr;
  std::string_view stored_event = {};
  bool announce_failure = false;
};

// Fills the item in (id, then time, then preview), adds it (history_add_item) under the
// application state's slot and tells the pages.
NewItemResult store_new_item(core::Slot<HistoryStore>& slot, records::HistoryItem item, const NewItemOptions& options = {});

// A copy of the whole list, newest first; a poisoned lock is logged and read all the same.
std::vector<records::HistoryItem> history_list_items(HistoryStore& store);

// Every recording an item of the history has named, also after the item went.
std::vector<std::string> history_held_recordings(HistoryStore& store);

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
