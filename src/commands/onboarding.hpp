#pragma once
// The settings-page commands that do more than store a value: the first-run check and the end
// of the first-run wizard, the storage folders, opening a folder inside the data folder, and
// the page's lines for the model debug log.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "records/command_results.hpp"
#include "state/preferences.hpp"

namespace kelvra::shell {
class Shell;
}

namespace kelvra::commands {

// true while the first-run wizard has not been completed.
bool check_first_run(const state::Preferences& prefs);

// Marks the wizard done; with a language, puts it (lower-cased) first among the supported
// languages, makes it both translation languages and the starting model choice when none is
// set; shows the toolbar, starts the tray-menu refresh and saves.
core::TextResult<> complete_onboarding(shell::Shell& app, const state::Preferences& prefs,
                                                     const std::optional<std::string>& initial_language,
                                                     const std::function<void()>& refresh_tray_menu);

// The recordings, cache and models folders of the data root; nothing is created.
records::StorageDirs get_storage_paths();

// Opens a folder of the data root (recordings, models, cache, ...) in the file manager,
// creating it first when missing. Anything outside the data root, or a path that is not a
// folder, is refused: a page must not make the desktop open arbitrary files.
core::TextResult<> open_folder(shell::Shell& app, std::string_view path);

void log_model_operation(std::string_view level, std::string_view message);

}  // namespace kelvra::commands
