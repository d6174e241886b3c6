#pragma once
// The history commands: list, clear, save (add or replace), delete, replace the audio paths
// and change the title. Each locks the application state's `history_store` slot directly,
// holds it for its whole body and calls one store operation.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/slot.hpp"
#include "records/history_item.hpp"
#include "state/history_store.hpp"

namespace kelvra::commands {

using HistorySlot = core::Slot<state::HistoryStore>;

// What the history and transcript commands answer when the slot is poisoned.
inline constexpr std::string_view kPoisonedHistory = "poisoned lock: another task failed inside";

// The slot, locked; poisoned: kPoisonedHistory (and nothing is held).
core::TextResult<core::SlotGuard<state::HistoryStore>> lock_history_store(HistorySlot& slot);

core::TextResult<std::vector<records::HistoryItem>> get_history(HistorySlot& slot);
core::TextResult<> clear_history(HistorySlot& slot);

// The arguments of save_history_item (keys id, timestamp, text, preview, itemType,
// durationSec, audioPaths, keepAudio, sourceApp, title).
struct SaveHistoryItemArgs {
  std::optional<std::string> id;
  std::string timestamp;
  std::string text;
  std::string preview;
  std::string item_type;
  std::optional<float> duration_sec;
  std::optional<std::vector<std::string>> audio_paths;
  std::optional<bool> keep_audio;
  std::optional<std::string> source_app;
  std::optional<std::string> title;
};

// Stores a new item built from the arguments (a new version-4 UUID when no id is given; the
// preview as sent; no post-processing, no artefacts), replacing an item with that id whole.
// Answers the item's id.
core::TextResult<std::string> save_history_item(HistorySlot& slot, SaveHistoryItemArgs args);

core::TextResult<> delete_history_item(HistorySlot& slot, std::string_view id);
core::TextResult<> update_history_audio(HistorySlot& slot, std::string_view id,
                                                      std::vector<std::string> paths);
core::TextResult<> update_history_title(HistorySlot& slot, std::string_view id,
                                                      std::optional<std::string> title);

}  // namespace kelvra::commands
