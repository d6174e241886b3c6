#include "window-shell/geometry/window_state.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "json/json.hpp"
#include "paths/app_paths.hpp"
#include "state/atomic_write.hpp"

namespace kelvra::shell::geometry {

namespace {

// Physical pixels to logical ones: halves away from zero, saturated to the type's range, a
// value that is not a number is 0.
template <class I>
I to_logical(double physical, double scale) {
  const double v = std::round(physical / scale);
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
  if (v >= static_cast<double>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
  return static_cast<I>(v);
}

// A window that keeps at least this much of itself on a screen counts as on the screen.
constexpr double kVisibleEdge = 32;

// Whether the window, placed at the saved logical position, shows at least a corner of
// kVisibleEdge square logical pixels on some screen. Screens that cannot be listed are no
// reason to refuse the saved place.
bool on_a_screen(shell::Shell& app, shell::Window& window, const WindowGeometry& g, std::uint8_t flags) {
  auto monitors = app.monitors();
  if (!monitors || monitors->empty()) return true;
  const double scale = window.scale_factor().value_or(1.0);
  double w = 1, h = 1;
  if ((flags & kRestoreSize) && g.width && g.height) {
    w = *g.width * scale;
    h = *g.height * scale;
  } else if (auto size = window.outer_size()) {
    w = size->width;
    h = size->height;
  }
  const double left = *g.x * scale, top = *g.y * scale;
  for (const auto& m : *monitors) {
    const double edge = kVisibleEdge * m.scale_factor;
    const double need_w = std::min(w, edge), need_h = std::min(h, edge);
    const double overlap_w = std::min(left + w, m.position.x + static_cast<double>(m.size.width)) - std::max(left, double(m.position.x));
    const double overlap_h = std::min(top + h, m.position.y + static_cast<double>(m.size.height)) - std::max(top, double(m.position.y));
    if (overlap_w >= need_w && overlap_h >= need_h) return true;
  }
  return false;
}

}  // namespace

std::uint8_t restore_flags_for(std::string_view label) {
  if (label == "main") return kRestoreAll;
  if (label == "toolbar") return kRestorePosition;
  return 0;
}

std::filesystem::path window_state_path() { return paths::app_data_dir() / kWindowStateFileName; }

WindowStates load_window_states() {
  const auto path = window_state_path();
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) return {};

  // Something that is there but is no file (a folder, say) cannot be read, and is no damaged
  // file to move aside either; nor is a file whose bytes are not UTF-8 text. Either is left
  // where it is, and the next save replaces it.
  std::ifstream in(path, std::ios::binary);
  std::string text;
  if (std::filesystem::is_regular_file(status) && in) text.assign(std::istreambuf_iterator<char>(in), {});
  if (!std::filesystem::is_regular_file(status) || !in || in.bad() || !core::is_valid_utf8(text)) {
    core::log_warn(kWindowStateTarget, "[WindowState] Failed to read {}", path.string());
    return {};
  }
  auto states = json::from_text<WindowStates>(text);
  if (!states) {
    core::log_warn(kWindowStateTarget, "[WindowState] Parse failed for {}: {}", path.string(), states.error());
    if (auto moved = state::quarantine_corrupted(path); !moved)
      core::log_warn(kWindowStateTarget, "[WindowState] Quarantine also failed: {}", moved.error().display());
    return {};
  }
  return std::move(*states);
}

bool restore_window_state(shell::Shell& app, shell::Window& window, std::uint8_t flags) {
  const auto states = load_window_states();
  if (states.empty()) return false;
  const auto it = states.find(window.label());
  if (it == states.end()) return false;
  const WindowGeometry& g = it->second;

  bool placed = false;
  if ((flags & kRestorePosition) && g.x && g.y) {
    if (on_a_screen(app, window, g, flags)) {
      placed = window.set_position({static_cast<double>(*g.x), static_cast<double>(*g.y)}).has_value();
    } else {
      core::log_info(kWindowStateTarget, "[WindowState] Saved position of {} ({}, {}) is on no screen; not restored",
                     window.label(), *g.x, *g.y);
    }
  }
  if ((flags & kRestoreSize) && g.width && g.height)
    (void)window.set_size({static_cast<double>(*g.width), static_cast<double>(*g.height)});
  if ((flags & kRestoreMaximized) && g.maximized.value_or(false)) (void)window.maximize();
  if ((flags & kRestoreFullscreen) && g.fullscreen.value_or(false)) (void)window.set_fullscreen(true);
  return placed;
}

void place_at_bottom_centre(shell::Shell& app, shell::Window& window) {
  auto monitors = app.monitors();
  if (!monitors || monitors->empty()) return;
  const shell::Monitor& m = monitors->front();
  const double scale = m.scale_factor > 0 ? m.scale_factor : 1.0;
  auto size = window.outer_size();
  if (!size) return;
  constexpr double kMargin = 80;  // logical pixels above the screen's edge, clear of a panel
  const double left = m.position.x / scale, top = m.position.y / scale;
  const double width = m.size.width / scale, height = m.size.height / scale;
  const double w = size->width / scale, h = size->height / scale;
  (void)window.set_position({std::max(left, left + (width - w) / 2), std::max(top, top + height - h - kMargin)});
}

std::expected<std::string, std::string> serialize_window_states(const WindowStates& states) {
  try {
    return json::to_pretty(states);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<void, std::string> save_window_states(shell::Shell& app) {
  WindowStates states = load_window_states();
  for (const auto& [label, window] : app.windows()) {
    const std::uint8_t flags = restore_flags_for(label);
    if (label != "main" && label != "toolbar") continue;
    WindowGeometry g;
    if (auto it = states.find(label); it != states.end()) g = it->second;

    // A minimised window keeps the geometry of the last save.
    if (window->is_minimized().value_or(false)) {
      states[label] = g;
      continue;
    }
    const double scale = window->scale_factor().value_or(1.0);
    if (auto p = window->outer_position()) {
      g.x = to_logical<std::int32_t>(p->x, scale);
      g.y = to_logical<std::int32_t>(p->y, scale);
    }
    if (flags & kRestoreSize) {
      if (auto s = window->outer_size()) {
        g.width = to_logical<std::uint32_t>(s->width, scale);
        g.height = to_logical<std::uint32_t>(s->height, scale);
      }
    }
    if (flags & kRestoreMaximized) g.maximized = window->is_maximized().value_or(false);
    if (label == "main") g.fullscreen = window->is_fullscreen().value_or(false);
    states[label] = g;
  }

  auto text = serialize_window_states(states);
  if (!text) return std::unexpected(fmt::format("serialize window-state: {}", text.error()));
  if (auto written = state::atomic_write(window_state_path(), *text); !written)
    return std::unexpected(fmt::format("write window-state: {}", written.error().display()));
  return {};
}

void persist_window_state(shell::Shell& app) {
  if (auto r = save_window_states(app); r) {
    core::log_info(core::kRootTarget, "[MAIN] Window state persisted to disk");
  } else {
    core::log_error(core::kRootTarget, "[MAIN] Failed to save window state: {}", r.error());
  }
}

}  // namespace kelvra::shell::geometry
