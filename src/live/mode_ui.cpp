/*
 * Builds the toast events and reaches the window maker and the tray refresher through the shell's
 * state registry. Where either is not registered, or its function is empty, the call does nothing.
 * Toasts go out by window label and their send result is dropped.
 */
#include "live/mode_ui.hpp"

#include "core/event_names.hpp"
#include "core/events.hpp"
#include "core/json_string.hpp"
#include "window-shell/shell.hpp"

namespace kelvra::live {

std::string toast_payload(std::string_view type) { return "{\"type\":" + core::json_string(type) + "}"; }

std::string toast_payload(std::string_view type, std::string_view message) {
  return "{\"type\":" + core::json_string(type) + ",\"message\":" + core::json_string(message) + "}";
}

void show_toast(core::EventSink& app, std::string_view type) {
  (void)app.emit_to(kToastLabel, events::kShowDictationToast, toast_payload(type));
}

void show_toast(core::EventSink& app, std::string_view type, std::string_view message) {
  (void)app.emit_to(kToastLabel, events::kShowDictationToast, toast_payload(type, message));
}

core::Task<void> ensure_toast_window(std::shared_ptr<shell::Shell> app) {
  auto maker = app->state().try_get<WindowMaker>();
  if (!maker || !maker->ensure) co_return;
  // The lambda may capture by reference: maker and app live in this coroutine's frame, which stays
  // suspended until the call is done.
  auto made = co_await app->on_main([&] { return maker->ensure(*app, kToastLabel); });
  (void)made;
}

void refresh_tray(const std::shared_ptr<shell::Shell>& app) {
  auto refresher = app->state().try_get<TrayRefresher>();
  if (refresher && refresher->refresh) refresher->refresh(app);
}

}  // namespace kelvra::live
