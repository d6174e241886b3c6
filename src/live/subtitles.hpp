#pragma once
// Live subtitles as a mode: what the other side of a call says, shown over every window.
//
// Subtitles share the unified transcription service with meetings: the start sets
// `subtitles_active` and starts the service when it does not run; the stop clears the flag
// and ends the service only when no meeting needs it. The text is shown in the "subtitles"
// window, a transparent, click-through bar near the bottom of the screen under the pointer,
// hidden (not closed) when subtitles stop.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/tasks.hpp"
#include "records/command_results.hpp"
#include "window-shell/types.hpp"
#include "window-shell/window.hpp"

namespace kelvra::shell {
class Shell;
}
namespace kelvra::app_state {
class AppState;
}
namespace kelvra::models {
class ModelServices;
}

namespace kelvra::live {

inline constexpr std::string_view kSubtitlesTarget = "nuvrel_kelvra::commands::subtitles";
inline constexpr std::string_view kSubtitlesLabel = "subtitles";
inline constexpr std::string_view kNoApplicationState = "The application state is not available";

// Needs the application state in the shell's state registry. Refused while dictation types;
// holds `model_loading_lock` throughout. A service that fails to start leaves the flag clear
// and the window hidden.
core::Task<core::TextResult<>> start_subtitles(std::shared_ptr<shell::Shell> app);
// The recording paths: the meeting's in-progress ones while a meeting records (the service
// keeps running for it), else those of the stopped service; [] when nothing ran.
core::Task<core::TextResult<records::MeetingRecordingResult>> stop_subtitles(std::shared_ptr<shell::Shell> app);

// ---- the window (main thread) ----

// What the subtitles window is built with: hidden, undecorated, transparent, always on top,
// no taskbar entry, not resizable, 800 x 120.
shell::WindowAttributes subtitles_window_attributes();
// Shows the existing window again, or builds it (transparent, then shown and made
// click-through); then places it. Fails with the window shell's text.
core::TextResult<> create_subtitles_window(shell::Shell& app);
// Puts the window on the screen under the pointer, else on its own screen; without any screen
// it stays where it is. Fails only when the move is refused.
core::TextResult<> position_subtitles_window(shell::Shell& app, shell::Window& window);

// The nearest 32-bit integer towards zero, clamped to the type's range; NaN gives 0.
std::int32_t saturate_i32(double value);
// The first screen whose half-open rectangle holds the point (saturated to 32 bits).
std::optional<shell::Monitor> monitor_at(double x, double y, const std::vector<shell::Monitor>& monitors);

// Where the bar goes on a screen: its logical size and its top-left corner in physical pixels.
struct SubtitlePlacement {
  shell::LogicalSize size;
  double x = 0;  // physical
  double y = 0;  // physical
  shell::PhysicalPosition position;  // x and y saturated
};
SubtitlePlacement subtitle_placement(const shell::Monitor& monitor);

// ---- what the page shows of the model ----

// "English" for "en" and so on; any other text unchanged.
std::string subtitle_language_name(std::string_view code);
// From the size the model id names: "Ultra Fast", "Fast", "Balanced", "Best Quality" or "Custom".
std::string subtitle_speed_class(std::string_view model_id);
// The current model's language and speed ("Default" and "Standard" without a model known to
// the registry) and whether subtitles are on. Never fails.
records::SubtitlesInfo get_subtitles_info(app_state::AppState& state, models::ModelServices* models);

}  // namespace kelvra::live
