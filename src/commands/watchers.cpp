/*
 * Serves the page's commands for listing, adding, changing and removing watched folders, and for
 * picking one in a dialog. A handler fetches the argument and shared state it needs, rejects at
 * the first failure, then calls the matching typed function. Adding and updating pass through one
 * check before the automation layer is touched. The folder picker records its choice in the same
 * SaveDialogPaths object that this check consults for output folders.
 */
#include "commands/watchers.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "commands/command_routes.hpp"
#include "commands/jobs.hpp"
#include "core/error.hpp"
#include "core/json_string.hpp"
#include "window-shell/dialogs.hpp"
#include "platform/path_text.hpp"

namespace kelvra::commands {

using records::WatchConfig;

// Returns the config to store, or an error text before anything has been changed. The stored list
// serves only to recognise an output folder that the same watcher already has.
core::TextResult<WatchConfig> checked_watch_config(WatchConfig config, const SaveDialogPaths* opened,
                                                             const std::vector<WatchConfig>& stored) {
  // The NUL test comes first because system calls taking C strings would stop at that byte and see
  // a different path. Only the text is examined here, not whether the folder exists.
  if (config.path.find('\0') != std::string::npos || !platform::path_from_bytes(config.path).is_absolute()) {
    return std::unexpected(fmt::format("The watched folder must be an absolute path: {}", config.path));
  }
  if (config.output_dir) {
    auto same = std::find_if(stored.begin(), stored.end(), [&](const WatchConfig& c) { return c.id == config.id; });
    // With "/out" stored for an id, sending "/out" again skips the permission check, so other
    // settings can be edited without choosing the folder again; "/other" is checked. An id that is
    // not stored, or one stored without an output folder, counts as changed.
    const bool unchanged = same != stored.end() && same->output_dir == config.output_dir;
    if (!unchanged) {
      auto dir = allowed_path("output folder", *config.output_dir, JobPathKind::any, opened);
      if (!dir) return std::unexpected(dir.error());
      // Keeps the path that the check returned rather than the text that was sent.
      config.output_dir = std::move(*dir);
    }
  }
  return config;
}

std::vector<WatchConfig> get_watchers(automation::AutomationStore& store) { return automation::get_watchers(store); }

core::TextResult<> add_watcher(automation::WatcherState& watchers, const SaveDialogPaths* opened,
                                             WatchConfig config) {
  // The empty stored list means that an output folder is checked on every add, even if the id is
  // already in use.
  auto checked = checked_watch_config(std::move(config), opened, {});
  if (!checked) return std::unexpected(checked.error());
  automation::add_watch_folder(watchers, std::move(*checked));
  return {};
}

core::TextResult<> update_watcher(automation::WatcherState& watchers, automation::AutomationStore& store,
                                                const SaveDialogPaths* opened, WatchConfig config) {
  // The stored watchers are loaded before the update, so the comparison is with the old output
  // folder.
  auto checked = checked_watch_config(std::move(config), opened, automation::load_watchers(store));
  if (!checked) return std::unexpected(checked.error());
  automation::update_watcher(watchers, store, std::move(*checked));
  return {};
}

void remove_watcher(automation::WatcherState& watchers, automation::AutomationStore& store, std::string_view id) {
  automation::remove_watcher(watchers, store, id);
}

namespace {

// The shared pointer returned keeps the state alive while the handler works on it.
core::TextResult<std::shared_ptr<automation::WatcherState>> watcher_state_of(const Call& c) {
  return managed_state<automation::WatcherState>(c.shell, c.command, "state", "WatcherState");
}
core::TextResult<std::shared_ptr<automation::AutomationStore>> store_of(const Call& c) {
  return managed_state<automation::AutomationStore>(c.shell, c.command, "store", "AutomationStore");
}

void h_get_watchers(Call& c) {
  auto store = store_of(c);
  if (!store) return reject(c.resolver, store.error());
  answer(c.resolver, commands::get_watchers(**store));
}

void h_add_watcher(Call& c) {
  auto config = arg<WatchConfig>(c, "config");
  if (!config) return reject(c.resolver, config.error());
  auto watchers = watcher_state_of(c);
  if (!watchers) return reject(c.resolver, watchers.error());
  // There may be no SaveDialogPaths object; the null pointer is then passed on to the path check.
  auto opened = c.shell.state().try_get<SaveDialogPaths>();
  answer(c.resolver, commands::add_watcher(**watchers, opened.get(), std::move(*config)));
}

// The argument and both states are obtained before the update starts, so a failed lookup changes
// nothing.
void h_update_watcher(Call& c) {
  auto config = arg<WatchConfig>(c, "config");
  if (!config) return reject(c.resolver, config.error());
  auto watchers = watcher_state_of(c);
  if (!watchers) return reject(c.resolver, watchers.error());
  auto store = store_of(c);
  if (!store) return reject(c.resolver, store.error());
  auto opened = c.shell.state().try_get<SaveDialogPaths>();
  answer(c.resolver, commands::update_watcher(**watchers, **store, opened.get(), std::move(*config)));
}

void h_remove_watcher(Call& c) {
  auto id = arg<std::string>(c, "id");
  if (!id) return reject(c.resolver, id.error());
  auto watchers = watcher_state_of(c);
  if (!watchers) return reject(c.resolver, watchers.error());
  auto store = store_of(c);
  if (!store) return reject(c.resolver, store.error());
  commands::remove_watcher(**watchers, **store, *id);
  // Removal reports no result, so the page gets null whether or not the id matched a watcher.
  answer_null(c.resolver);
}

// The shell and invocation are taken by value so that they live in the coroutine's frame while it
// is suspended. The lambda's references to the dialog and the result stay valid for the same
// reason.
core::Task<void> h_pick_watch_folder(std::shared_ptr<shell::Shell> app, shell::Invocation inv, nlohmann::json) {
  shell::FileDialog dialog;
  dialog.title = "Choose a folder to watch";
  dialog.folder = true;
  std::optional<std::filesystem::path> chosen;
  // The waiting dialog runs on the main thread; a blocking-pool thread waits for it.
  co_await core::blocking([&] { chosen = app->dialogs().pick_file(dialog); });
  // Closing the dialog without a choice is a normal answer of null, not a rejection.
  if (!chosen) {
    inv.resolver.resolve("null");
    co_return;
  }
  // A place the user chose, as an open dialog's file is.
  if (auto opened = app->state().try_get<SaveDialogPaths>()) opened->remember_opened(*chosen);
  // The resolver takes JSON text, so the path is quoted and escaped here, while the null above is
  // a bare literal.
  inv.resolver.resolve(core::json_string(platform::path_bytes(*chosen)));
}

// The kind must fit the handler's form: Sync ones take a Call and answer before returning, the
// Async one is a coroutine that owns its invocation.
const Route kWatchersRoutes[] = {
    {"add_watcher", CommandKind::Sync, &h_add_watcher},
    {"get_watchers", CommandKind::Sync, &h_get_watchers},
    {"remove_watcher", CommandKind::Sync, &h_remove_watcher},
    {"update_watcher", CommandKind::Sync, &h_update_watcher},
    {"pick_watch_folder", CommandKind::Async, &h_pick_watch_folder},
};

}  // namespace

// The span refers to a static array, so it stays valid for the whole run.
std::span<const Route> watchers_routes() { return kWatchersRoutes; }

}  // namespace kelvra::commands
