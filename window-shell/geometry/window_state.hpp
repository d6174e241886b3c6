#pragma once
// The saved places of the main window and the toolbar: window-state.json in the data root, a
// map from window label to WindowGeometry. Nothing is kept in memory: the file is read at
// every restore and every save. Saving happens once, on the way out of the process.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json/record.hpp"
#include "window-shell/shell.hpp"

namespace kelvra::shell::geometry {

inline constexpr std::string_view kWindowStateTarget = "nuvrel_kelvra::window_state";
inline constexpr std::string_view kWindowStateFileName = "window-state.json";

// One window's saved geometry: the outer frame in logical pixels and two states.
struct WindowGeometry {
  std::optional<std::int32_t> x;
  std::optional<std::int32_t> y;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<bool> maximized;
  std::optional<bool> fullscreen;
  friend bool operator==(const WindowGeometry&, const WindowGeometry&) = default;
};

using WindowStates = std::map<std::string, WindowGeometry>;

// What a restore applies (and, for the captured labels, what a save captures).
enum RestoreFlag : std::uint8_t {
  kRestoreSize = 1,
  kRestorePosition = 2,
  kRestoreMaximized = 4,
  kRestoreFullscreen = 8,
};
inline constexpr std::uint8_t kRestoreAll = kRestoreSize | kRestorePosition | kRestoreMaximized | kRestoreFullscreen;

// "main": all four; "toolbar": position only; any other label: none.
std::uint8_t restore_flags_for(std::string_view label);

// The data root joined with "window-state.json".
std::filesystem::path window_state_path();

// The stored map, or an empty one when the file is missing, unreadable or damaged (a damaged
// file is moved aside). Never fails.
WindowStates load_window_states();

// Applies the saved geometry of the window's label: position, size, maximised, full screen,
// as the flags select. A saved position that lies on no screen is not applied, so that the
// platform places the window. Never fails; failed requests are dropped. True when a saved
// position was applied.
bool restore_window_state(shell::Shell& app, shell::Window& window, std::uint8_t flags);

// Places a window with no place of its own at the bottom centre of the first screen, a margin
// above its edge: where an overlay covers no other window's title bar or header. Nothing
// happens when no screen can be listed.
void place_at_bottom_centre(shell::Shell& app, shell::Window& window);

// Captures the open "main" and "toolbar" windows into the stored map and rewrites the file.
std::expected<void, std::string> save_window_states(shell::Shell& app);

// save_window_states, with its outcome logged.
void persist_window_state(shell::Shell& app);

// The stored map as the file holds it: indented, all six keys of each record, null for absent.
std::expected<std::string, std::string> serialize_window_states(const WindowStates& states);

}  // namespace kelvra::shell::geometry

template <>
struct kelvra::json::Describe<kelvra::shell::geometry::WindowGeometry> {
  using G = kelvra::shell::geometry::WindowGeometry;
  static constexpr std::string_view name = "WindowGeometry";
  // Every field may be left out, also at the end of the array form.
  static constexpr auto fields = std::tuple{
      json::defaulted("x", &G::x),
      json::defaulted("y", &G::y),
      json::defaulted("width", &G::width),
      json::defaulted("height", &G::height),
      json::defaulted("maximized", &G::maximized),
      json::defaulted("fullscreen", &G::fullscreen),
  };
};
