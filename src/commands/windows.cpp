/*
 * Builds the windows from attributes chosen by label and carries out the page commands that open,
 * hide and destroy them. configured_windows and on_demand_window supply the attributes;
 * ensure_window_exists reuses a live window or builds one from them. show_main_at and show_tooltip
 * run that step on the main thread, then emit an event for the page to act on. The handlers at the
 * end unpack the arguments, reject the call on the first bad one and pass the result to the
 * resolver. No window handle is kept between calls: each function looks its window up again by
 * label.
 */
#include "commands/windows.hpp"

#include <chrono>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "commands/command_routes.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/event_names.hpp"
#include "core/json_string.hpp"
#include "core/log.hpp"
#include "json/writer.hpp"
#include "window-shell/geometry/window_state.hpp"

namespace kelvra::commands {

namespace {

using shell::LogicalPosition;
using shell::LogicalSize;
using shell::WindowAttributes;

// Sets only what all windows have in common; a field not set here keeps its WindowAttributes
// default until the caller changes it.
WindowAttributes base(std::string label, std::string page, std::string title, double width, double height) {
  WindowAttributes a;
  a.label = std::move(label);
  a.page = std::move(page);
  a.title = std::move(title);
  a.inner_size = {width, height};
  a.visible = false;  // every window of the system starts hidden
  return a;
}

// Transparent, undecorated, always on top, out of the taskbar: the look of the overlays.
void overlay(WindowAttributes& a) {
  a.transparent = true;
  a.decorations = false;
  a.always_on_top = true;
  a.skip_taskbar = true;
}

// Shared by both ways of making a tooltip: false for the window of the shell configuration, true
// for one that ensure_window_exists builds, for example after destroy_window removed the first.
WindowAttributes tooltip(bool on_demand) {
  auto a = base("tooltip", "tooltip.html", "Tooltip", 200, 28);
  a.resizable = false;
  overlay(a);
  a.shadow = false;
  a.focus = false;
  if (on_demand) {
    a.page_transparent = true;
    a.page_focus = false;
    a.position = LogicalPosition{-9999, -9999};  // off every screen until placed
  }
  return a;
}

// A thread id can be streamed but has no direct conversion to a string, hence the stream.
std::string thread_identity() {
  std::ostringstream s;
  s << std::this_thread::get_id();
  return s.str();
}

// Both branches of ensure_window_exists ask this, so a found window and a new one are treated
// alike: click-through, and neither shown nor focused. "subtitles" is not among them although it
// has the overlay look, so it is shown and focused like an ordinary window.
bool is_overlay_without_pointer(std::string_view label) { return label == "toast" || label == "tooltip"; }

}  // namespace

std::vector<WindowAttributes> configured_windows() {
  auto toolbar = base("toolbar", "index.html", "Nuvrel Kelvra Toolbar", 420, 48);
  // The limit equals the starting height, so the toolbar cannot grow taller than 48.
  toolbar.max_inner_height = 48;
  toolbar.resizable = false;
  overlay(toolbar);
  toolbar.shadow = false;
  // The pill is clicked while the user types into another program: taking the focus would
  // send the dictated text to the pill instead of that program.
  toolbar.focus = false;
  // The toolbar has no entry in on_demand_window: once it is destroyed, ensure_window_exists
  // cannot rebuild it and fails with "Unknown window label: toolbar".
  return {toolbar, tooltip(false)};
}

std::optional<WindowAttributes> on_demand_window(std::string_view label) {
  if (label == "main") {
    auto a = base("main", "index.html", "Nuvrel Kelvra", 900, 780);
    // The minimum is the starting size, so the window can be enlarged but not made smaller than it
    // opens.
    a.min_inner_size = LogicalSize{900, 780};
    a.centered = true;
    return a;
  }
  if (label == "editor") {
    auto a = base("editor", "index.html", "Nuvrel Kelvra Notes", 800, 700);
    a.centered = true;
    return a;
  }
  if (label == "meeting") return base("meeting", "index.html", "Nuvrel Kelvra Meeting Mode", 1000, 800);
  if (label == "uploader") {
    auto a = base("uploader", "index.html", "Upload File", 1000, 800);
    a.centered = true;
    return a;
  }
  if (label == "offline") {
    auto a = base("offline", "index.html", "Offline Transcriber", 600, 700);
    // Below the starting size of 600 by 700, so this window can be shrunk by 100 in each
    // direction.
    a.min_inner_size = LogicalSize{500, 600};
    a.centered = true;
    return a;
  }
  if (label == "toast") {
    auto a = base("toast", "toast.html", "Dictation Toast", 300, 50);
    a.centered = true;
    overlay(a);
    a.page_transparent = true;
    a.shadow = false;
    a.focus = false;
    a.page_focus = false;
    return a;
  }
  if (label == "subtitles") {
    auto a = base("subtitles", "subtitles.html", "Subtitles", 800, 120);
    overlay(a);
    a.page_transparent = true;
    return a;
  }
  if (label == "tooltip") return tooltip(true);
  // ensure_window_exists turns the absent value into its "Unknown window label" error, so a new
  // window needs an entry above before a page can open it.
  return std::nullopt;
}

// Only an unknown label or a failed creation makes this fail. Errors from showing, focusing,
// click-through or clearing the background are logged or dropped, and the call still succeeds.
core::TextResult<> ensure_window_exists(shell::Shell& app, std::string_view label) {
  core::log_info(kWindowsTarget, "[DEBUG-WIN] ensure_window_exists called for: {}", label);
  core::log_info(kWindowsTarget, "[DEBUG-WIN] Current thread: {}", thread_identity());

  if (auto existing = app.get_window(label)) {
    core::log_info(kWindowsTarget, "[DEBUG-WIN] Window '{}' already exists", label);
    if (is_overlay_without_pointer(label)) {
      if (auto r = existing->set_ignore_cursor_events(true); r) {
        core::log_info(kWindowsTarget, "[WINDOW] Applied click-through to existing {} window", label);
      } else {
        core::log_error(kWindowsTarget, "[WINDOW] Failed to set ignore_cursor_events for existing {}: {}", label,
                        r.error());
      }
    } else {
      (void)existing->show();
      (void)existing->set_focus();
    }
    return {};
  }

  core::log_info(kWindowsTarget, "[DEBUG-WIN] Window '{}' not found, will create...", label);
  core::log_info(kWindowsTarget, "[WINDOW] Creating window on-demand: {}", label);
  auto attributes = on_demand_window(label);
  if (!attributes) return std::unexpected(fmt::format("Unknown window label: {}", label));
  auto built = app.create_window(*attributes);
  if (!built) {
    core::log_error(kWindowsTarget, "[WINDOW] Failed to create window {}: {}", label, built.error());
    return std::unexpected(built.error());
  }
  core::log_info(kWindowsTarget, "[WINDOW] Successfully created window: {}", label);
  const auto& window = *built;

  // Comes before show(), while the window is still hidden, so the user does not see it jump from
  // the centred default to its restored place.
  if (label == "main") {
    shell::geometry::restore_window_state(app, *window, shell::geometry::restore_flags_for(label));
  }
  if (is_overlay_without_pointer(label)) {
    // Stays hidden: its owner places and shows it.
    if (auto r = window->set_ignore_cursor_events(true); !r)
      core::log_error(kWindowsTarget, "[WINDOW] Failed to set ignore_cursor_events for {}: {}", label, r.error());
  } else {
    (void)window->show();
    (void)window->set_focus();
  }
  // The window and the page each paint a background, so both are cleared. The page is tried only
  // when the window succeeded, and r then holds whichever error came first.
  if (label == "subtitles" || label == "tooltip" || label == "toast") {
    auto r = window->set_background_color(shell::kTransparent);
    if (r) r = window->set_page_background_color(shell::kTransparent);
    if (!r) core::log_error(kWindowsTarget, "[WINDOW] Failed to set transparent background for {}: {}", label, r.error());
  }
  return {};
}

// app and view are taken by value so that they live in the coroutine across its suspensions. The
// lambdas may capture by reference because each co_await finishes before the locals go away.
core::Task<core::TextResult<>> show_main_at(std::shared_ptr<shell::Shell> app, std::string view) {
  // Window requests run on the main thread; the task waits for them without holding a worker.
  auto ensured = co_await app->on_main([&] { return ensure_window_exists(*app, "main"); });
  if (!ensured) co_return ensured;
  // ensure_window_exists shows and focuses a window but does not undo minimizing, so the window is
  // fetched again for that. If it has been destroyed in between, the call ends as a success
  // without navigating.
  auto window = app->get_window("main");
  if (!window) co_return core::TextResult<>{};
  (void)co_await app->on_main([&] {
    (void)window->unminimize();
    (void)window->show();
    (void)window->set_focus();
  });
  // A page created just now needs a moment to subscribe to events.
  co_await core::sleep_for(std::chrono::milliseconds(500));
  // The event carries JSON text, so the view is encoded as a JSON string first. The wait above
  // applies to a window that was already open as well.
  if (!view.empty()) (void)app->emit_all(events::kNavigateTo, core::json_string(view));
  co_return core::TextResult<>{};
}

core::TextResult<> destroy_window(shell::Shell& app, std::string_view label) {
  auto window = app.get_window(label);
  if (!window) return {};
  core::log_info(kWindowsTarget, "[WINDOW] Destroying window: {}", label);
  if (auto r = window->destroy(); !r) return std::unexpected(r.error());
  return {};
}

core::Task<core::TextResult<>> show_tooltip(std::shared_ptr<shell::Shell> app, std::string text,
                                                          double x, double y) {
  // Has to be read before the window is ensured: afterwards the lookup finds a window either way
  // and could not tell a page still loading from one already listening.
  const bool existed = app->get_window("tooltip") != nullptr;
  auto ensured = co_await app->on_main([&] { return ensure_window_exists(*app, "tooltip"); });
  if (!ensured) co_return ensured;
  if (!existed) co_await core::sleep_for(kTooltipPageWait);
  // The window may have been destroyed during the wait; then nothing is emitted and the call still
  // succeeds.
  if (app->get_window("tooltip")) {
    nlohmann::json payload = {{"text", std::move(text)}, {"x", x}, {"y", y}};
    (void)app->emit_all(events::kShowTooltipText, json::write_compact(payload));
  }
  co_return core::TextResult<>{};
}

// The window is hidden, not destroyed, so the next show_tooltip finds it and sends its text
// without kTooltipPageWait.
void hide_tooltip(shell::Shell& app) {
  auto window = app.get_window("tooltip");
  if (!window) return;
  (void)app.emit_all(events::kHideTooltip, "null");
  (void)window->hide();
}

// The answer is constant and must agree with h_check_permissions, which reports the same three
// names as granted. The comparison is exact, so "Microphone" is refused.
core::TextResult<PermissionAnswer> request_permission(std::string_view permission_type) {
  if (permission_type == "microphone" || permission_type == "accessibility" || permission_type == "screen_recording")
    return PermissionAnswer{"already_granted", false};
  return std::unexpected(fmt::format("Unknown permission type: {}", permission_type));
}

// ---- routes ----

namespace {

core::Task<void> h_ensure_window_exists(std::shared_ptr<shell::Shell> app, shell::Invocation inv, nlohmann::json args) {
  auto label = arg<std::string>(inv, args, "label");
  if (!label) co_return reject(inv.resolver, label.error());
  // Filled by the lambda through a reference and read only after the co_await, when the lambda has
  // run.
  core::TextResult<> made;
  co_await core::blocking([&] { made = ensure_window_exists(*app, *label); });
  answer(inv.resolver, made);
}

// As a Sync command this runs to its end without suspending, so it can work on the Call by
// reference.
void h_destroy_window(Call& c) {
  auto label = arg<std::string>(c, "label");
  if (!label) return reject(c.resolver, label.error());
  answer(c.resolver, destroy_window(c.shell, *label));
}

core::Task<void> h_show_main_at(std::shared_ptr<shell::Shell> app, shell::Invocation inv, nlohmann::json args) {
  auto view = arg<std::string>(inv, args, "view");
  if (!view) co_return reject(inv.resolver, view.error());
  // The text is moved into the task, so view must not be read after this.
  auto task = show_main_at(app, std::move(*view));
  auto shown = co_await std::move(task);
  answer(inv.resolver, shown);
}

// The arguments are checked in turn and the first failure ends the handler, so the resolver is
// answered once: if x and y are both bad, only the error for x is reported.
core::Task<void> h_show_tooltip(std::shared_ptr<shell::Shell> app, shell::Invocation inv, nlohmann::json args) {
  auto text = arg<std::string>(inv, args, "text");
  if (!text) co_return reject(inv.resolver, text.error());
  auto x = arg<double>(inv, args, "x");
  if (!x) co_return reject(inv.resolver, x.error());
  auto y = arg<double>(inv, args, "y");
  if (!y) co_return reject(inv.resolver, y.error());
  auto task = show_tooltip(app, std::move(*text), *x, *y);
  auto shown = co_await std::move(task);
  answer(inv.resolver, shown);
}

core::Task<void> h_hide_tooltip(std::shared_ptr<shell::Shell> app, shell::Invocation inv, nlohmann::json) {
  (void)co_await app->on_main([&] { hide_tooltip(*app); });
  // Answers null even when there was no tooltip to hide, since hide_tooltip reports no failure.
  answer_null(inv.resolver);
}

core::Task<void> h_request_permission(std::shared_ptr<shell::Shell>, shell::Invocation inv, nlohmann::json args) {
  // The argument name is in camel case, unlike the command names, and has to match what the page
  // sends.
  auto type = arg<std::string>(inv, args, "permissionType");
  if (!type) co_return reject(inv.resolver, type.error());
  answer(inv.resolver, request_permission(*type));
}

// The toolbar keeps the window's own shape on this platform: nothing to apply.
void h_apply_toolbar_shape(Call& c) { answer_null(c.resolver); }

// This platform asks for no permission to record, type or capture the screen.
void h_check_permissions(Call& c) {
  // Ready-made JSON text, not a value to be encoded.
  c.resolver.resolve(R"({"microphone":true,"accessibility":true,"screen_recording":true})");
}

// The kind has to match the handler's form: Sync handlers take a Call by reference, Async ones
// return a task and own their arguments. The names are those the pages call.
const Route kWindowsRoutes[] = {
    {"apply_toolbar_shape", CommandKind::Sync, &h_apply_toolbar_shape},
    {"check_permissions", CommandKind::Sync, &h_check_permissions},
    {"destroy_window", CommandKind::Sync, &h_destroy_window},
    {"ensure_window_exists", CommandKind::Async, &h_ensure_window_exists},
    {"hide_tooltip", CommandKind::Async, &h_hide_tooltip},
    {"request_permission", CommandKind::Async, &h_request_permission},
    {"show_main_at", CommandKind::Async, &h_show_main_at},
    {"show_tooltip", CommandKind::Async, &h_show_tooltip},
};

}  // namespace

// The table has static storage, so the span stays valid for the whole run.
std::span<const Route> windows_routes() { return kWindowsRoutes; }

}  // namespace kelvra::commands
