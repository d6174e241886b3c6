/*
 * Brings the model named in the preferences into use: copies the stored id, resolves it to a model
 * the services know, checks that it is on disk and awaits the switch. Several stages end the
 * coroutine early. The caller gets no result, so the outcome shows only in the log or the dialog,
 * and this code writes no preference itself.
 */
#include "commands/configured_model.hpp"

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "app_state/app_state.hpp"
#include "core/debug_text.hpp"
#include "core/log.hpp"
#include "core/slot.hpp"
#include "live/model_switch.hpp"
#include "recognizers/model_info.hpp"
#include "state/preferences.hpp"
#include "window-shell/dialogs.hpp"

namespace kelvra::commands {

core::Task<void> load_configured_model(std::shared_ptr<shell::Shell> app, std::shared_ptr<models::ModelServices> models) {
  auto state = app->state().try_get<app_state::AppState>();
  if (!state) co_return;
  std::optional<std::string> configured;
  {
    // The lock lasts only for the log line and the copy. It must be gone before the first
    // co_await, after which the coroutine may continue on another thread.
    auto prefs = core::lock_or_recover(state->prefs_models);
    core::log_info(core::kRootTarget, "[STARTUP] Checking active_model_id: {}", core::debug_option(prefs->active_model_id));
    configured = prefs->active_model_id;
  }
  if (!configured) {
    core::log_info(core::kRootTarget, "[STARTUP] No active model ID in preferences - nothing to load");
    co_return;
  }
  if (configured->empty()) {
    core::log_info(core::kRootTarget, "[STARTUP] Model ID is empty string - no model to load");
    co_return;
  }
  const std::string& id = *configured;
  core::log_info(core::kRootTarget, "[STARTUP] Loading model from preferences: {}", id);

  std::string resolved;
  std::optional<recognizers::ModelInfo> entry;
  // Capturing by reference works because the coroutine stays suspended until the lambda ends. A
  // stored "en" that is no model's id is tried as a language, and resolved then takes the id of
  // the model found, not "en".
  co_await core::blocking([&] {
    if (models->get_model_by_id(id)) {
      resolved = id;
    } else {
      core::log_info(core::kRootTarget,
                     "[STARTUP] Model ID '{}' not found directly, trying as language code (legacy migration)...", id);
      if (auto by_language = models->find_model_for_language(id)) {
        core::log_info(core::kRootTarget, "[STARTUP] Found model '{}' for language '{}' - will fix stored preference",
                       by_language->id, id);
        resolved = by_language->id;
      }
    }
    if (!resolved.empty()) entry = models->get_model_by_id(resolved);
  });
  if (resolved.empty()) {
    core::log_info(core::kRootTarget, "[STARTUP] No model found for ID or language '{}' - no model to load", id);
    co_return;
  }
  bool missing = false;
  // Without an entry the disk check is skipped, missing stays false and the switch decides.
  if (entry) co_await core::blocking([&] { missing = !models->is_downloaded(*entry); });
  if (missing) {
    core::log_info(core::kRootTarget, "[STARTUP] Configured model '{}' is not downloaded — showing dialog", resolved);
    shell::MessageDialog dialog;
    dialog.kind = shell::MessageKind::Warning;
    dialog.buttons = shell::MessageButtons::Ok;
    dialog.title = "Speech Model Missing";
    dialog.message = fmt::format(
        "The previously configured speech model '{}' was not found.\n\nIt may have been deleted or moved. Please go "
        "to Settings → Audio Configuration to re-download or select a different model.",
        resolved);
    app->dialogs().message_async(std::move(dialog), {});
    co_return;
  }
  auto select = live::switch_speech_model(app, resolved);
  auto selected = co_await std::move(select);
  // A failed load ends here as a log line; nothing is thrown or retried.
  if (selected) core::log_info(core::kRootTarget, "[STARTUP] Model loaded successfully: {}", resolved);
  else core::log_error(core::kRootTarget, "[STARTUP] Failed to load model: {}", selected.error());
}

}  // namespace kelvra::commands
