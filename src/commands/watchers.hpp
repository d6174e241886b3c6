#pragma once
// The watched-folder commands of the pages: list, add, change and remove a folder.
//
// A configuration a page sends names its folder by an absolute path; its output folder, where
// the folder's jobs write, must lie inside the data folder or inside what an open dialog of
// this run returned, unless it is the one the folder already had (the job commands' rule).

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "automation/store.hpp"
#include "automation/watcher.hpp"
#include "commands/save_dialog_paths.hpp"
#include "core/error.hpp"
#include "records/watch_config.hpp"

namespace kelvra::commands {

// The configuration with its output folder in resolved form, or the refusal. stored: the
// saved configurations (an unchanged output folder of the same id passes as it is).
core::TextResult<records::WatchConfig> checked_watch_config(records::WatchConfig config,
                                                                       const SaveDialogPaths* opened,
                                                                       const std::vector<records::WatchConfig>& stored);

std::vector<records::WatchConfig> get_watchers(automation::AutomationStore& store);
core::TextResult<> add_watcher(automation::WatcherState& watchers, const SaveDialogPaths* opened,
                                             records::WatchConfig config);
core::TextResult<> update_watcher(automation::WatcherState& watchers, automation::AutomationStore& store,
                                                const SaveDialogPaths* opened, records::WatchConfig config);
void remove_watcher(automation::WatcherState& watchers, automation::AutomationStore& store, std::string_view id);

}  // namespace kelvra::commands
