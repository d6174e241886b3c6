#pragma once
// The user interface's windows, each known by its label: the two that the shell
// configuration creates ("toolbar", "tooltip") and those made on demand by
// ensure_window_exists. Window requests go to the window shell, which performs them on its
// main thread; these functions may be called from any thread.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/tasks.hpp"
#include "json/record.hpp"
#include "window-shell/shell.hpp"

namespace kelvra::commands {

inline constexpr std::string_view kWindowsTarget = "nuvrel_kelvra::commands::windows";

// The windows built from the shell configuration before the setup step: "toolbar" and
// "tooltip", both hidden.
std::vector<shell::WindowAttributes> configured_windows();

// The attributes ensure_window_exists builds a window of the label with; absent for a label
// it may not create (labels compare byte for byte).
std::optional<shell::WindowAttributes> on_demand_window(std::string_view label);

// Brings an existing window forward (a toast or tooltip is only made click-through again), or
// builds it from the table, hidden, and then restores the main window's geometry, makes a
// toast or tooltip click-through, shows and focuses the others, and clears the background of
// the overlays. Fails with "Unknown window label: <label>" or the window shell's error.
core::TextResult<> ensure_window_exists(shell::Shell& app, std::string_view label);

// Opens the main window and, half a second later (time for a new page to listen), tells the
// pages to navigate to the view; an empty view emits nothing.
core::Task<core::TextResult<>> show_main_at(std::shared_ptr<shell::Shell> app, std::string view);

// Destroys the window of the label; no window is success. Fails with the window shell's error.
core::TextResult<> destroy_window(shell::Shell& app, std::string_view label);

// How long a tooltip window made just now is given to load its page and listen.
inline constexpr std::chrono::milliseconds kTooltipPageWait{200};

// Hands the text and the point to the tooltip page ("show-tooltip-text", {text, x, y}),
// making the window first when there is none (then after kTooltipPageWait). The window is
// neither moved nor shown here: the page places itself. Fails only with ensure_window_exists'
// error; a failed emit is ignored.
core::Task<core::TextResult<>> show_tooltip(std::shared_ptr<shell::Shell> app, std::string text,
                                                          double x, double y);

// Tells the tooltip page to hide ("hide-tooltip", null) and hides the window; without a tooltip
// window nothing happens. Failures are ignored.
void hide_tooltip(shell::Shell& app);

// The answer to a permission request: this platform asks nothing of the user.
struct PermissionAnswer {
  std::string status;
  bool requires_restart = false;
};

// "microphone", "accessibility" and "screen_recording" (exact) are already granted; anything
// else fails with "Unknown permission type: <type>".
core::TextResult<PermissionAnswer> request_permission(std::string_view permission_type);

}  // namespace kelvra::commands

template <>
struct kelvra::json::Describe<kelvra::commands::PermissionAnswer> {
  using P = kelvra::commands::PermissionAnswer;
  static constexpr std::string_view name = "PermissionAnswer";
  static constexpr auto fields = std::tuple{
      json::required("status", &P::status),
      json::required("requires_restart", &P::requires_restart),
  };
};
