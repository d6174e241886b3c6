/*
 * Keeps the transcript list in memory and writes it back to disk when it changes. A change locks
 * the items, edits the list, releases the lock and calls history_save, which locks again and
 * writes the whole list. When that save fails the edit stays in memory and the caller gets the
 * error. The list of held recordings shares the items lock and is written after the history
 * itself, only when it has grown. store_new_item wraps the insertion for new transcripts: it fills
 * the item in, takes the outer slot, and reports once the slot is free again.
 */
#include "core/error.hpp"
#include "state/history_store.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/event_names.hpp"
#include "core/json_string.hpp"
#include "core/log.hpp"
#include "core/uuid.hpp"
#include "json/record.hpp"
#include "paths/app_paths.hpp"
#include "paths/artifact_paths.hpp"
#include "platform/path_text.hpp"
#include "state/atomic_write.hpp"
#include "state/text_file.hpp"

namespace kelvra::state {

namespace fs = std::filesystem;
using records::HistoryItem;

namespace {

using Items = std::vector<HistoryItem>;

// The pointer leads into the vector, so it is good only while the items lock is held and nothing
// is inserted or erased.
HistoryItem* find_item(Items& items, std::string_view id) {
  const auto it = std::find_if(items.begin(), items.end(), [&](const HistoryItem& i) { return i.id == id; });
  return it == items.end() ? nullptr : &*it;
}

// Changes the first item with the id under the items lock, then saves; no such item is
// success without a save.
template <class Change>
core::Result<void> change_item(HistoryStore& store, std::string_view id, Change&& change) {
  {
    // The inner block ends the guard's life before history_save takes the same lock. The change
    // runs inside it and must not call anything that locks the items again.
    auto items = core::lock_history_items(*store.items);
    if (!items) return core::fail(std::move(items.error()));
    HistoryItem* item = find_item(**items, id);
    if (item == nullptr) return {};
    change(*item);
  }
  return history_save(store);
}

// An audio file of a deleted item goes only when it is a file of ours: a regular file inside
// the recordings folder. The list comes from the pages, so anything else stays.
void delete_audio_file(const std::string& path_text) {
  const fs::path path = platform::path_from_bytes(path_text);
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is gone still counts as
  // present and goes on to the folder check. A path with nothing there is skipped without a log
  // line.
  if (!fs::exists(fs::symlink_status(path, ec))) return;
  if (!paths::is_regular_file_inside(path, paths::app_paths().recordings_dir)) {
    core::log_warn(kHistoryTarget, "[History] Not deleting {}: not a file inside the recordings folder", path_text);
    return;
  }
  core::log_info(kHistoryTarget, "[History] Deleting associated audio file: {}", path_text);
  (void)fs::remove(path, ec);
}

fs::path held_recordings_file(const HistoryStore& store) {
  return store.path.parent_path() / "history_recordings.json";
}

// Remembers the item's recordings among those the history held. Under the items lock.
void hold_recordings(HistoryStore& store, const std::optional<std::vector<std::string>>& paths) {
  for (const auto& p : paths.value_or(std::vector<std::string>{})) {
    // Keeps the list free of duplicates and sets the flag only for a new path. With a.wav held and
    // an item naming a.wav and b.wav, only b.wav is added and the next save writes the list.
    if (std::ranges::find(store.held_recordings, p) != store.held_recordings.end()) continue;
    store.held_recordings.push_back(p);
    store.held_changed = true;
  }
}

// The recordings the history held whose files are still there (a missing or damaged list is
// empty: the items' own paths are still known).
std::vector<std::string> load_held_recordings(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) return {};
  auto text = read_text_file(file);
  if (!text) return {};
  auto paths = json::from_text<std::vector<std::string>>(*text);
  if (!paths) {
    core::log_warn(kHistoryTarget, "[History] Ignoring the damaged {}: {}", file.string(), paths.error());
    return {};
  }
  // Drops recordings whose files are gone. This does not set held_changed, so the shortened list
  // reaches the disk only when a later addition causes a write.
  std::erase_if(*paths, [](const std::string& p) {
    std::error_code missing;
    return !fs::exists(fs::symlink_status(platform::path_from_bytes(p), missing));
  });
  return std::move(*paths);
}

}  // namespace

HistoryStore history_load() {
  HistoryStore store;
  store.path = paths::app_paths().settings_file.parent_path() / "history.json";
  // Loaded before the items, so that their recordings are compared with what the list already
  // holds and only unknown ones mark it as changed.
  store.held_recordings = load_held_recordings(held_recordings_file(store));
  const std::string shown = store.path.string();
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(store.path, ec))) {
    core::log_info(kHistoryTarget, "[History] No history file at {}. Starting fresh.", shown);
    return store;
  }
  // Folds a failed read and a failed parse into one text error, so both take the same quarantine
  // path below.
  auto loaded = [&]() -> core::TextResult<Items> {
    auto text = read_text_file(store.path);
    if (!text) return std::unexpected(text.error().display());
    return json::from_text<Items>(*text);
  }();
  if (loaded) {
    core::log_info(kHistoryTarget, "[History] Loaded {} items from {}", loaded->size(), shown);
    // Items older than the list of held recordings add theirs to it at the next save.
    for (const auto& item : *loaded) hold_recordings(store, item.audio_paths);
    *store.items->acquire() = std::move(*loaded);
    return store;
  }
  core::log_error(kHistoryTarget, "[History] Failed to load history from {}: {}. Quarantining and starting fresh.",
                  shown, loaded.error());
  if (auto moved = quarantine_corrupted(store.path); !moved) {
    core::log_error(kHistoryTarget, "[History] Quarantine also failed: {}", moved.error().display());
    // Saving would replace the only copy of the user's history: the file stays as it is.
    store.keep_damaged_file = true;
    core::log_error(kHistoryTarget, "[History] Keeping the damaged {}; history will not be saved this run", shown);
  }
  return store;
}

core::Result<void> history_save(HistoryStore& store) {
  // Held until both files are written, so no other thread can alter the list between turning it
  // into text and writing it, and two saves cannot overlap.
  auto items = core::lock_history_items(*store.items);
  if (!items) return core::fail(std::move(items.error()));
  if (store.keep_damaged_file) {
    return core::fail(core::AppError::other(
        fmt::format("History not saved: the damaged {} could not be moved aside and is kept", store.path.string())));
  }
  const std::string bytes = json::to_pretty(**items);
  if (auto written = atomic_write(store.path, bytes); !written) return core::fail(core::AppError::io(written.error()));
  core::log_info(kHistoryTarget, "[History] Saved {} items ({} bytes) to {}", (*items)->size(), bytes.size(),
                 store.path.string());
  if (store.held_changed) {
    const fs::path held = held_recordings_file(store);
    // A failure here only logs, since the history itself is already saved. held_changed stays set,
    // so the next successful history save tries again.
    if (auto w = atomic_write(held, json::to_pretty(store.held_recordings)); !w) {
      core::log_warn(kHistoryTarget, "[History] Could not save {}: {}", held.string(), w.error().display());
    } else {
      store.held_changed = false;
    }
  }
  return {};
}

core::Result<void> history_add_item(HistoryStore& store, HistoryItem item) {
  {
    auto items = core::lock_history_items(*store.items);
    if (!items) return core::fail(std::move(items.error()));
    Items& list = **items;
    // Must come before the item is moved into the list, which would leave its audio paths empty.
    hold_recordings(store, item.audio_paths);
    if (HistoryItem* existing = find_item(list, item.id)) {
      *existing = std::move(item);
    } else {
      list.insert(list.begin(), std::move(item));
      // New items go in at the front, so cutting the end drops the oldest: with 100 items an
      // insertion makes 101 and the last one goes. Its recordings stay in held_recordings.
      if (list.size() > kHistoryLimit) list.resize(kHistoryLimit);
    }
  }
  return history_save(store);
}

NewItemResult store_new_item(core::Slot<HistoryStore>& slot, HistoryItem item, const NewItemOptions& options) {
  const auto failure = [](NewItemError::Step step, std::string text) {
    return NewItemResult(std::unexpect, NewItemError{step, std::move(text)});
  };
  // The work runs in a lambda so that the slot guard is gone when it returns. The report callback
  // and the page events below therefore run without the slot held.
  NewItemResult result = [&]() -> NewItemResult {
    if (options.fresh_id) {
      auto id = core::new_uuid_v4();
      if (!id) return failure(NewItemError::Step::id, id.error().display());
      item.id = std::move(*id);
    }
    if (options.stamp_now) item.timestamp = core::rfc3339_utc(core::clock().system_now(), options.stamp_fraction);
    if (options.kind_preview) item.preview = records::preview_for(item.type, item.text);
    // Copied now because the item is moved into the store, and the id is still needed as the
    // result.
    std::string id = item.id;
    // An empty optional lets either way of locking fill the same guard, which then lives until the
    // insertion and its save are done.
    std::optional<core::SlotGuard<HistoryStore>> store;
    if (options.lenient_lock) {
      store.emplace(core::lock_or_recover(slot));
    } else if (auto strict = core::lock_or_text(slot); strict) {
      store.emplace(std::move(*strict));
    } else {
      return failure(NewItemError::Step::slot, std::move(strict.error()));
    }
    if (auto added = history_add_item(**store, std::move(item)); !added)
      return failure(NewItemError::Step::store, core::app_error_to_string(std::move(added.error())));
    return id;
  }();
  if (options.report) options.report(result);
  if (options.pages != nullptr) {
    // The specific event carries the id as a JSON string and goes out before the general update. A
    // failed emit does not change the result.
    if (result && !options.stored_event.empty()) (void)options.pages->emit_all(options.stored_event, core::json_string(*result));
    if (result || options.announce_failure) (void)options.pages->emit_all(events::kHistoryUpdated, "null");
  }
  return result;
}

std::vector<HistoryItem> history_list_items(HistoryStore& store) {
  auto items = core::lock_or_recover(*store.items, "items");
  return *items;
}

std::vector<std::string> history_held_recordings(HistoryStore& store) {
  // The guard is not read from: it is taken because held_recordings changes under this lock, and
  // it lasts until the copy is made.
  auto items = core::lock_or_recover(*store.items, "items");
  return store.held_recordings;
}

core::Result<void> history_delete_item(HistoryStore& store, std::string_view id) {
  std::vector<std::string> audio;
  {
    auto items = core::lock_history_items(*store.items);
    if (!items) return core::fail(std::move(items.error()));
    Items& list = **items;
    const auto it = std::find_if(list.begin(), list.end(), [&](const HistoryItem& i) { return i.id == id; });
    if (it != list.end()) {
      // The paths are copied out before the erase destroys the item, and the files are deleted
      // after the lock is released. An item with keep_audio set leaves the list empty, so no file
      // is touched.
      if (!it->keep_audio && it->audio_paths) audio = *it->audio_paths;
      list.erase(it);
    }
  }
  for (const auto& path : audio) delete_audio_file(path);
  return history_save(store);
}

// held_recordings is left alone, so the recordings of the cleared items are still known as ones
// the history held.
core::Result<void> history_clear(HistoryStore& store) {
  {
    auto items = core::lock_history_items(*store.items);
    if (!items) return core::fail(std::move(items.error()));
    (*items)->clear();
  }
  return history_save(store);
}

core::Result<void> history_set_title(HistoryStore& store, std::string_view id, std::string title) {
  return change_item(store, id, [&](HistoryItem& item) { item.title = std::move(title); });
}

core::Result<void> history_update_title(HistoryStore& store, std::string_view id, std::optional<std::string> title) {
  return change_item(store, id, [&](HistoryItem& item) { item.title = std::move(title); });
}

core::Result<void> history_update_audio_paths(HistoryStore& store, std::string_view id, std::vector<std::string> paths) {
  return change_item(store, id, [&](HistoryItem& item) {
    item.audio_paths = std::move(paths);
    // Reads the paths from the item because the argument has just been moved from. It runs under
    // the lock change_item holds, and the save that follows writes the grown list too.
    hold_recordings(store, item.audio_paths);
  });
}

core::Result<void> history_update_postprocessing(HistoryStore& store, std::string_view id,
                                                 records::PostprocessingStatus status, std::optional<std::string> text,
                                                 std::optional<std::vector<std::string>> artifact_paths) {
  return change_item(store, id, [&](HistoryItem& item) {
    item.postprocessing_status = status;
    if (text) {
      // The preview is made first, while the text is still there to read; the next step moves it
      // away.
      item.preview = records::short_preview(*text);
      item.text = std::move(*text);
    }
    if (artifact_paths) {
      // An item without artefacts gets an empty list to append to. Adding b and c to a list of a
      // and b gives a, b, b, c.
      if (!item.artifact_paths) item.artifact_paths.emplace();
      for (auto& p : *artifact_paths) item.artifact_paths->push_back(std::move(p));
    }
  });
}

}  // namespace kelvra::state
