#pragma once
// The user interface's windows, each known by its label: the two that the shell
// configuration creates ("toolbar", "tooltip") and those made on demand by
// ensure_window_exists. Window requests go to the window shell, which performs them on its
// main thread; these functions may be called from any thread.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/tasks.hpp"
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
std::expected<void, std::string> ensure_window_exists(shell::Shell& app, std::string_view label);

// Opens the main window and, half a second later (time for a new page to listen), tells the
// pages to navigate to the view; an empty view emits nothing.
core::Task<std::expected<void, std::string>> show_main_at(std::shared_ptr<shell::Shell> app, std::string view);

// Destroys the window of the label; no window is success. Fails with the window shell's error.
std::expected<void, std::string> destroy_window(shell::Shell& app, std::string_view label);

}  // namespace kelvra::commands
