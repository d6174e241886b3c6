/*
 * Serves the page's history commands on one shared, lockable store. A request passes from its
 * handler, which fetches the application state and checks the arguments, to a command body that
 * takes the slot's lock, runs one store operation and returns a value or an error text. Saving is
 * the exception: it hands the unlocked slot to store_new_item and translates the step that failed
 * into a text. A poisoned slot gives the same message on both ways, and a handler that returns
 * early has rejected the call first.
 */
#include "commands/history.hpp"

#include <fmt/format.h>

#include "app_state/app_state.hpp"
#include "commands/command_routes.hpp"
#include "core/error.hpp"

namespace kelvra::commands {

namespace {

// Bridges the store's AppError to the plain text that the commands return; success carries no
// value.
core::TextResult<> text_of(core::Result<void> result) {
  if (!result) return std::unexpected(core::app_error_to_string(std::move(result.error())));
  return {};
}

}  // namespace

// The lock is taken first and the poison flag read while holding it, so a holder that failed while
// this call was waiting is noticed too. On success the guard moves to the caller, who keeps the
// store locked for as long as the guard lives.
core::TextResult<core::SlotGuard<state::HistoryStore>> lock_history_store(HistorySlot& slot) {
  auto guard = slot.acquire();
  if (slot.poisoned()) {
    guard.unlock();
    return std::unexpected(std::string(kPoisonedHistory));
  }
  return guard;
}

core::TextResult<std::vector<records::HistoryItem>> get_history(HistorySlot& slot) {
  auto store = lock_history_store(slot);
  if (!store) return std::unexpected(std::move(store.error()));
  // The first star opens the result, the second the guard. The guard is destroyed after the return
  // value is built, so the list is put together under the lock.
  return state::history_list_items(**store);
}

core::TextResult<> clear_history(HistorySlot& slot) {
  auto store = lock_history_store(slot);
  if (!store) return std::unexpected(std::move(store.error()));
  return text_of(state::history_clear(**store));
}

// Takes no lock of its own, because store_new_item receives the slot itself and reports a poisoned
// one through its error step. Calling lock_history_store here as well would hold the slot across
// that call.
core::TextResult<std::string> save_history_item(HistorySlot& slot, SaveHistoryItemArgs args) {
  records::HistoryItem item;
  // Presence decides: without an id from the page, item.id keeps its default and this flag tells
  // store_new_item to make one.
  const bool fresh_id = !args.id;
  if (args.id) item.id = std::move(*args.id);
  item.timestamp = std::move(args.timestamp);
  item.text = std::move(args.text);
  item.preview = std::move(args.preview);
  item.type = std::move(args.item_type);
  item.duration_sec = args.duration_sec;
  item.audio_paths = std::move(args.audio_paths);
  // A missing keepAudio counts as false, whereas the other optional arguments stay optional in the
  // item.
  item.keep_audio = args.keep_audio.value_or(false);
  item.source_app = std::move(args.source_app);
  item.title = std::move(args.title);
  // The page sent the time and the preview; the page that saved the item reads the list itself.
  auto saved = state::store_new_item(slot, std::move(item), {.fresh_id = fresh_id, .stamp_now = false, .kind_preview = false});
  if (saved) return std::move(*saved);
  // An id failure gets a prefix, and a slot failure gets the same text as lock_history_store
  // gives. A store failure leaves the switch and returns its own text unchanged below.
  switch (saved.error().step) {
    case state::NewItemError::Step::id:
      return std::unexpected(fmt::format("Failed to generate an id: {}", saved.error().text));
    case state::NewItemError::Step::slot:
      return std::unexpected(std::string(kPoisonedHistory));
    case state::NewItemError::Step::store:
      break;
  }
  return std::unexpected(std::move(saved.error().text));
}

// The id is only borrowed; the handler's string behind it outlives this call.
core::TextResult<> delete_history_item(HistorySlot& slot, std::string_view id) {
  auto store = lock_history_store(slot);
  if (!store) return std::unexpected(std::move(store.error()));
  return text_of(state::history_delete_item(**store, id));
}

core::TextResult<> update_history_audio(HistorySlot& slot, std::string_view id,
                                                      std::vector<std::string> paths) {
  auto store = lock_history_store(slot);
  if (!store) return std::unexpected(std::move(store.error()));
  return text_of(state::history_update_audio_paths(**store, id, std::move(paths)));
}

// An empty optional is passed on as it is, so the store operation decides what a missing title
// means.
core::TextResult<> update_history_title(HistorySlot& slot, std::string_view id,
                                                      std::optional<std::string> title) {
  auto store = lock_history_store(slot);
  if (!store) return std::unexpected(std::move(store.error()));
  return text_of(state::history_update_title(**store, id, std::move(title)));
}

// ---- routes ----

namespace {

void h_get_history(Call& c) {
  auto st = app_state_of(c);
  if (!st) return reject(c.resolver, st.error());
  answer(c.resolver, get_history(*(*st)->history_store));
}

// Reads all ten arguments before moving any into the argument struct. The first bad one rejects
// the call and returns, so a partly valid request never reaches the store and the page gets one
// answer.
void h_save_history_item(Call& c) {
  auto st = app_state_of(c);
  if (!st) return reject(c.resolver, st.error());
  SaveHistoryItemArgs a;
  auto id = optional_arg<std::string>(c, "id");
  // Two layers are at work: this test catches a failed read, while a successful read may still
  // hold an empty optional, which is passed on as no id.
  if (!id) return reject(c.resolver, id.error());
  auto timestamp = arg<std::string>(c, "timestamp");
  if (!timestamp) return reject(c.resolver, timestamp.error());
  auto text = arg<std::string>(c, "text");
  if (!text) return reject(c.resolver, text.error());
  auto preview = arg<std::string>(c, "preview");
  if (!preview) return reject(c.resolver, preview.error());
  auto item_type = arg<std::string>(c, "itemType");
  if (!item_type) return reject(c.resolver, item_type.error());
  auto duration = optional_arg<float>(c, "durationSec");
  if (!duration) return reject(c.resolver, duration.error());
  auto audio_paths = optional_arg<std::vector<std::string>>(c, "audioPaths");
  if (!audio_paths) return reject(c.resolver, audio_paths.error());
  auto keep_audio = optional_arg<bool>(c, "keepAudio");
  if (!keep_audio) return reject(c.resolver, keep_audio.error());
  auto source_app = optional_arg<std::string>(c, "sourceApp");
  if (!source_app) return reject(c.resolver, source_app.error());
  auto title = optional_arg<std::string>(c, "title");
  if (!title) return reject(c.resolver, title.error());
  a.id = std::move(*id);
  a.timestamp = std::move(*timestamp);
  a.text = std::move(*text);
  a.preview = std::move(*preview);
  a.item_type = std::move(*item_type);
  a.duration_sec = *duration;
  a.audio_paths = std::move(*audio_paths);
  a.keep_audio = *keep_audio;
  a.source_app = std::move(*source_app);
  a.title = std::move(*title);
  auto saved = save_history_item(*(*st)->history_store, std::move(a));
  // Rejection is handled apart here because success goes through answer_string, which is given the
  // bare id and not the result around it.
  if (!saved) return reject(c.resolver, saved.error());
  answer_string(c.resolver, *saved);
}

void h_update_history_audio(Call& c) {
  auto st = app_state_of(c);
  if (!st) return reject(c.resolver, st.error());
  auto id = arg<std::string>(c, "id");
  if (!id) return reject(c.resolver, id.error());
  auto paths = arg<std::vector<std::string>>(c, "paths");
  if (!paths) return reject(c.resolver, paths.error());
  answer(c.resolver, update_history_audio(*(*st)->history_store, *id, std::move(*paths)));
}

void h_update_history_title(Call& c) {
  auto st = app_state_of(c);
  if (!st) return reject(c.resolver, st.error());
  auto id = arg<std::string>(c, "id");
  if (!id) return reject(c.resolver, id.error());
  auto title = optional_arg<std::string>(c, "title");
  if (!title) return reject(c.resolver, title.error());
  answer(c.resolver, update_history_title(*(*st)->history_store, *id, std::move(*title)));
}

void h_delete_history_item(Call& c) {
  auto st = app_state_of(c);
  if (!st) return reject(c.resolver, st.error());
  auto id = arg<std::string>(c, "id");
  if (!id) return reject(c.resolver, id.error());
  answer(c.resolver, delete_history_item(*(*st)->history_store, *id));
}

void h_clear_history(Call& c) {
  auto st = app_state_of(c);
  if (!st) return reject(c.resolver, st.error());
  answer(c.resolver, clear_history(*(*st)->history_store));
}

// The names on the left are what the page calls. All six run as Sync commands.
const Route kHistoryRoutes[] = {
    {"clear_history", CommandKind::Sync, &h_clear_history},
    {"delete_history_item", CommandKind::Sync, &h_delete_history_item},
    {"get_history", CommandKind::Sync, &h_get_history},
    {"save_history_item", CommandKind::Sync, &h_save_history_item},
    {"update_history_audio", CommandKind::Sync, &h_update_history_audio},
    {"update_history_title", CommandKind::Sync, &h_update_history_title},
};

}  // namespace

std::span<const Route> history_routes() { return kHistoryRoutes; }

}  // namespace kelvra::commands
