#include "commands/history.hpp"

#include <fmt/format.h>

namespace kelvra::commands {

namespace {

std::expected<void, std::string> text_of(core::Result<void> result) {
  if (!result) return std::unexpected(core::app_error_to_string(std::move(result.error())));
  return {};
}

}  // namespace

std::expected<core::SlotGuard<state::HistoryStore>, std::string> lock_history_store(HistorySlot& slot) {
  auto guard = slot.acquire();
  if (slot.poisoned()) {
    guard.unlock();
    return std::unexpected(std::string(kPoisonedHistory));
  }
  return guard;
}

std::expected<std::vector<records::HistoryItem>, std::string> get_history(HistorySlot& slot) {
  auto store = lock_history_store(slot);
  if (!store) return std::unexpected(std::move(store.error()));
  return state::history_list_items(**store);
}

std::expected<void, std::string> clear_history(HistorySlot& slot) {
  auto store = lock_history_store(slot);
  if (!store) return std::unexpected(std::move(store.error()));
  return text_of(state::history_clear(**store));
}

std::expected<std::string, std::string> save_history_item(HistorySlot& slot, SaveHistoryItemArgs args) {
  records::HistoryItem item;
  const bool fresh_id = !args.id;
  if (args.id) item.id = std::move(*args.id);
  item.timestamp = std::move(args.timestamp);
  item.text = std::move(args.text);
  item.preview = std::move(args.preview);
  item.type = std::move(args.item_type);
  item.duration_sec = args.duration_sec;
  item.audio_paths = std::move(args.audio_paths);
  item.keep_audio = args.keep_audio.value_or(false);
  item.source_app = std::move(args.source_app);
  item.title = std::move(args.title);
  // The page sent the time and the preview; the page that saved the item reads the list itself.
  auto saved = state::store_new_item(slot, std::move(item), {.fresh_id = fresh_id, .stamp_now = false, .kind_preview = false});
  if (saved) return std::move(*saved);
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

std::expected<void, std::string> delete_history_item(HistorySlot& slot, std::string_view id) {
  auto store = lock_history_store(slot);
  if (!store) return std::unexpected(std::move(store.error()));
  return text_of(state::history_delete_item(**store, id));
}

std::expected<void, std::string> update_history_audio(HistorySlot& slot, std::string_view id,
                                                      std::vector<std::string> paths) {
  auto store = lock_history_store(slot);
  if (!store) return std::unexpected(std::move(store.error()));
  return text_of(state::history_update_audio_paths(**store, id, std::move(paths)));
}

std::expected<void, std::string> update_history_title(HistorySlot& slot, std::string_view id,
                                                      std::optional<std::string> title) {
  auto store = lock_history_store(slot);
  if (!store) return std::unexpected(std::move(store.error()));
  return text_of(state::history_update_title(**store, id, std::move(title)));
}

}  // namespace kelvra::commands
