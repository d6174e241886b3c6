/*
 * Serves the page commands around the first-run wizard, the storage folders and the pages' own log
 * lines. A handler takes its arguments from the call, rejects on the first one it cannot read, and
 * otherwise answers the resolver with what the plain functions above it return. Preferences are
 * shared state, so they are read and changed under their slot locks, one slot at a time. Finishing
 * the wizard changes the preferences in memory first, then shows the toolbar and refreshes the
 * tray, and saves last; its handler may then start loading the speech model in the background.
 */
#include "commands/onboarding.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "app_state/app_state.hpp"
#include "commands/command_routes.hpp"
#include "commands/configured_model.hpp"
#include "commands/settings.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/slot.hpp"
#include "core/tasks.hpp"
#include "models/model_services.hpp"
#include "paths/app_paths.hpp"
#include "state/model_debug_log.hpp"
#include "text_processing/unicode_classes.hpp"
#include "window-shell/shell.hpp"
#include "window-shell/window.hpp"

namespace kelvra::commands {
namespace fs = std::filesystem;

namespace {

// Whether `inner` is `root` or lies below it, comparing whole components; both are
// canonical, so neither holds "." or "..".
bool within(const fs::path& root, const fs::path& inner) {
  // The comparison is purely textual and goes by component: seen from /data, /data/models gives
  // "models", while /database gives "../database" and is refused despite the shared prefix. An
  // empty result means that no relative path exists, for example between two Windows drives. Equal
  // paths give ".", which passes, so the root itself can be opened.
  const fs::path rel = inner.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

bool check_first_run(const state::Preferences& prefs) {
  bool completed = false;
  {
    // The inner block ends the guard's life, so the slot is free again before the log line is
    // written.
    auto general = core::lock_or_recover(prefs.general);
    completed = general->first_run_completed;
  }
  core::log_info(kSettingsTarget, "[SETTINGS] check_first_run: {}", !completed);
  return !completed;
}

core::TextResult<> complete_onboarding(shell::Shell& app, const state::Preferences& prefs,
                                                     const std::optional<std::string>& initial_language,
                                                     const std::function<void()>& refresh_tray_menu) {
  core::log_info(kSettingsTarget, "[SETTINGS] complete_onboarding: initialLanguage={}",
                 initial_language.value_or("none"));
  {
    // A lock error returns at once, so the toolbar, the tray and the save are not reached; changes
    // made before that point stay in memory.
    auto general = core::lock_or_text(prefs.general);
    if (!general) return std::unexpected(std::move(general.error()));
    (*general)->first_run_completed = true;
  }
  if (initial_language) {
    const std::string code = text_processing::to_lower(*initial_language);
    {
      auto general = core::lock_or_text(prefs.general);
      if (!general) return std::unexpected(std::move(general.error()));
      auto& langs = (*general)->supported_languages;
      // The code is inserted only when it is not in the list yet, so this step adds no duplicate.
      // If it is already first, neither branch runs.
      const auto at = std::find(langs.begin(), langs.end(), code);
      if (at == langs.end()) {
        core::log_info(kSettingsTarget, "[SETTINGS] Adding {} to supported languages", code);
        langs.insert(langs.begin(), code);
      } else if (at != langs.begin()) {
        // Brings the found code to the front and shifts the ones before it back by one, keeping
        // their order: [en, de, fr] with "fr" becomes [fr, en, de].
        std::rotate(langs.begin(), at, at + 1);
      }
      (*general)->translation_source_language = code;
      (*general)->translation_target_language = code;
    }
    auto models = core::lock_or_text(prefs.models);
    if (!models) return std::unexpected(std::move(models.error()));
    auto& active = (*models)->active_model_id;
    // A model that was chosen earlier is kept. Otherwise the lower-cased language code itself
    // serves as the model id.
    if (!active || active->empty()) {
      core::log_info(kSettingsTarget, "[SETTINGS] Setting active_model_id to {} during onboarding", code);
      active = code;
    }
  }
  // The toolbar window may not exist, and a failure to show it is ignored, so neither case keeps
  // the preferences from being saved.
  if (auto toolbar = app.get_window("toolbar")) {
    (void)toolbar->show();
    core::log_info(kSettingsTarget, "[SETTINGS] Showed toolbar window after onboarding complete");
  }
  // The callback may be empty, and calling an empty std::function throws.
  if (refresh_tray_menu) refresh_tray_menu();
  core::log_info(kSettingsTarget, "[SETTINGS] Updated tray menu after onboarding complete");
  // By now the guards above are out of scope. A failed save becomes the command's result even
  // though the window and the tray have already changed.
  return state::persist_preferences(prefs);
}

records::StorageDirs get_storage_paths() {
  const paths::AppPaths p = paths::app_paths();
  // Reports the folder above the waveform cache: cache/waveforms gives "cache", while a bare
  // "waveforms" has no parent and is returned as it is.
  const fs::path cache = p.waveform_cache_dir.has_parent_path() ? p.waveform_cache_dir.parent_path()
                                                                 : p.waveform_cache_dir;
  // The string writer replaces whatever is not valid UTF-8 with U+FFFD.
  return records::StorageDirs{p.recordings_dir.string(), cache.string(), p.models_dir.string()};
}

core::TextResult<> open_folder(shell::Shell& app, std::string_view path) {
  core::log_info(kSettingsTarget, "[SETTINGS] open_folder: {}", path);
  std::error_code ec;
  // Both sides are made canonical before they are compared, so symbolic links and ".." are
  // resolved first. The weak form also accepts a target that does not exist yet, which the
  // creation step below relies on.
  const fs::path root = fs::weakly_canonical(paths::app_data_dir(), ec);
  if (ec) return std::unexpected("Failed to open folder: " + ec.message());
  const fs::path target = fs::weakly_canonical(fs::path(std::string{path}), ec);
  if (ec) return std::unexpected("Failed to open folder: " + ec.message());
  // This check must stay ahead of create_directories, or a refused path would still leave new
  // folders behind.
  if (!within(root, target)) return std::unexpected("Failed to open folder: the folder is outside the data folder");
  if (!fs::exists(target, ec)) {
    fs::create_directories(target, ec);
    if (ec) return std::unexpected("Failed to create directory: " + ec.message());
  }
  // An existing regular file gets past the creation step and is stopped here.
  if (!fs::is_directory(target, ec)) return std::unexpected("Failed to open folder: not a folder");
  auto opened = app.open(target.string());
  if (!opened) return std::unexpected("Failed to open folder: " + opened.error());
  return {};
}

// The level becomes the last part of the tag: "info" is logged under "MODEL:UI:info".
void log_model_operation(std::string_view level, std::string_view message) {
  state::append_model_log("MODEL:UI:" + std::string(level), message);
}

// ---- routes ----

namespace {

void h_check_first_run(Call& c) {
  auto st = app_state_of(c);
  if (!st) return reject(c.resolver, st.error());
  c.resolver.resolve(check_first_run((*st)->preferences()) ? "true" : "false");
}

void h_complete_onboarding(Call& c) {
  auto st = app_state_of(c);
  if (!st) return reject(c.resolver, st.error());
  // There are two layers here: the outer one carries an argument error, the inner one is the
  // optional language that complete_onboarding receives.
  auto language = optional_arg<std::string>(c, "initialLanguage");
  if (!language) return reject(c.resolver, language.error());
  auto done = complete_onboarding(c.shell, (*st)->preferences(), *language, c.hooks.refresh_tray_menu);
  // The first dictation after the onboarding needs the model the next start would load: load
  // it now, with the loading events the Models view shows, unless one is loaded already.
  if (done && !*core::lock_or_recover((*st)->current_model)) {
    if (auto models = c.shell.state().try_get<models::ModelServices>()) {
      // The task gets its own copies of the owner and the services, as it must not refer to this
      // call. Its result is dropped, so a failed load does not alter the answer to the page.
      core::log_info(kSettingsTarget, "[SETTINGS] Loading the speech model chosen during onboarding");
      (void)core::spawn([app = c.owner, models] { return load_configured_model(app, models); });
    }
  }
  answer(c.resolver, done);
}

void h_get_storage_paths(Call& c) { answer(c.resolver, get_storage_paths()); }

void h_open_folder(Call& c) {
  auto path = arg<std::string>(c, "path");
  if (!path) return reject(c.resolver, path.error());
  answer(c.resolver, open_folder(c.shell, *path));
}

void h_log_model_operation(Call& c) {
  auto level = arg<std::string>(c, "level");
  if (!level) return reject(c.resolver, level.error());
  auto message = arg<std::string>(c, "message");
  if (!message) return reject(c.resolver, message.error());
  log_model_operation(*level, *message);
  answer_null(c.resolver);
}

// A line from a page, in the log as the page wrote it.
void h_system_log(Call& c) {
  auto message = arg<std::string>(c, "message");
  if (!message) return reject(c.resolver, message.error());
  core::log_info(core::kRootTarget, "[GUI] {}", *message);
  answer_null(c.resolver);
}

// The same under its own prefix, then standard output flushed so that a terminal shows it at
// once (a failed flush changes nothing for the page).
void h_log_to_terminal(Call& c) {
  auto message = arg<std::string>(c, "message");
  if (!message) return reject(c.resolver, message.error());
  core::log_info(core::kRootTarget, "[UI] {}", *message);
  std::fflush(stdout);
  answer_null(c.resolver);
}

// The entries stand in alphabetical order of their command names, and a handler without an entry
// here is not offered by onboarding_routes.
const Route kOnboardingRoutes[] = {
    {"check_first_run", CommandKind::Sync, &h_check_first_run},
    {"complete_onboarding", CommandKind::Sync, &h_complete_onboarding},
    {"get_storage_paths", CommandKind::Sync, &h_get_storage_paths},
    {"log_model_operation", CommandKind::Sync, &h_log_model_operation},
    {"log_to_terminal", CommandKind::Sync, &h_log_to_terminal},
    {"open_folder", CommandKind::Sync, &h_open_folder},
    {"system_log", CommandKind::Sync, &h_system_log},
};

}  // namespace

// The span points at an array with static storage duration, so it stays valid for the whole run.
std::span<const Route> onboarding_routes() { return kOnboardingRoutes; }

}  // namespace kelvra::commands
