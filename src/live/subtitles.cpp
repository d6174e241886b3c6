/*
 * Switches subtitles on and off around a transcription service that a meeting may share, and
 * places the bar that shows them. The start puts up the window, sets subtitles_active, then starts
 * the service, undoing the first two if that fails. The stop clears the flag, hides the window
 * and, under the mode lock, either leaves the service to a meeting or ends its thread and gathers
 * the recording paths. The mode functions do their window work on the main thread and join as
 * blocking work. The rest computes the bar's placement and the model labels.
 */
#include "live/subtitles.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "app_state/app_state.hpp"
#include "app_state/processing_thread.hpp"
#include "app_state/mode_arbiter.hpp"
#include "audio/recording_service.hpp"
#include "core/error.hpp"
#include "core/event_names.hpp"
#include "core/log.hpp"
#include "core/slot.hpp"
#include "live/mode_helpers.hpp"
#include "live/replay_running.hpp"
#include "live/uts.hpp"
#include "models/model_services.hpp"
#include "window-shell/shell.hpp"

namespace kelvra::live {

namespace {

using app_state::AppState;
// Share of the screen's logical width the bar takes until kMaxLogicalWidth caps it, which happens
// from about 889 logical pixels up.
constexpr double kWidthFactor = 0.9;
constexpr double kMaxLogicalWidth = 800;
constexpr double kLogicalHeight = 120;
// Logical pixels between the bar's lower edge and the bottom of the screen.
constexpr double kBottomGap = 150;
constexpr double kCentre = 0.5;

void subtitles_info(std::string_view text) { core::log_info(kSubtitlesTarget, "{}", text); }

void hide_window(shell::Shell& app) {
  if (auto window = app.get_window(kSubtitlesLabel)) (void)window->hide();
}

std::vector<std::string> path_texts(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back(p.string());
  return out;
}

}  // namespace

// ---- start and stop ----

core::Task<core::TextResult<>> start_subtitles(std::shared_ptr<shell::Shell> app) {
  auto state = app->state().try_get<AppState>();
  if (!state) co_return std::unexpected(std::string(kNoApplicationState));
  // The refusals come before the lock, the window and the flag, so a refused start has nothing to
  // undo.
  if (auto refused = app_state::refusal_to_start(app_state::Mode::subtitles, *state))
    co_return std::unexpected(std::move(*refused));
  // A replay holds the mode lock to its end (the service's start refuses too, should one
  // begin meanwhile): no window is put up for a start that cannot run.
  if (replay_running()) co_return std::unexpected(std::string(kSubtitlesRefusedByReplay));
  auto loading = co_await state->model_loading_lock.lock();
  subtitles_info("[Subtitles] Starting subtitles mode...");

  // The lambda borrows app from this coroutine's frame, which stays alive while the call is
  // awaited.
  auto window = co_await app->on_main([&] { return create_subtitles_window(*app); });
  if (!window) co_return std::unexpected(window.error());

  // A window failure has already returned with the flag still clear; from here on a failure has to
  // be rolled back below.
  state->subtitles_active = true;
  (void)app->emit_all(events::kSubtitlesToggle, "true");

  auto service = start_uts(app, state);
  auto started = co_await std::move(service);
  if (!started) {
    // Nothing runs for the subtitles: the flag would refuse dictation, and the window would
    // stand empty over the screen.
    core::log_error(kSubtitlesTarget, "[Subtitles] Failed to start the transcription service: {}", started.error());
    state->subtitles_active = false;
    (void)app->emit_all(events::kSubtitlesToggle, "false");
    (void)co_await app->on_main([&] { hide_window(*app); });
  }
  co_return started;
}

core::Task<core::TextResult<records::MeetingRecordingResult>> stop_subtitles(std::shared_ptr<shell::Shell> app) {
  auto state = app->state().try_get<AppState>();
  if (!state) co_return std::unexpected(std::string(kNoApplicationState));
  AppState& s = *state;
  subtitles_info("[Subtitles] Stopping subtitles mode...");
  // Cleared before the mode lock is awaited, so subtitles read as off and the bar goes away even
  // if another mode holds that lock for long.
  s.subtitles_active = false;
  (void)app->emit_all(events::kSubtitlesToggle, "false");
  (void)co_await app->on_main([&] { hide_window(*app); });

  records::MeetingRecordingResult result;
  // Under the mode lock, so that a meeting starting now either is seen here or starts its
  // service after this stop.
  auto mode = co_await s.mode_lock.lock();
  // The files recorded before a meeting took the service over come first.
  std::vector<std::string> earlier;
  {
    // Exchanged for an empty list, so a second stop does not report the same files again. The
    // scope releases this slot's lock before the later awaits.
    auto kept = core::lock_or_text(s.subtitle_recordings);
    if (!kept) co_return std::unexpected(std::move(kept.error()));
    earlier = std::exchange(*kept.value(), {});
  }
  // Puts the earlier files in front, in their own order: earlier {a, b} and later {c} give {a, b,
  // c}.
  const auto with_earlier = [&](std::vector<std::string> later) {
    later.insert(later.begin(), earlier.begin(), earlier.end());
    return later;
  };
  bool meeting = false;
  {
    // Copied into a local so that the flag's own lock is released before the service slot is
    // locked or the thread joined.
    auto flag = core::lock_or_text(s.meeting_mode_active);
    if (!flag) co_return std::unexpected(std::move(flag.error()));
    meeting = *flag.value();
  }
  if (meeting) {
    subtitles_info("[Subtitles] UTS remains active for meeting recording — sharing in-progress audio paths with subtitle entry.");
    // A slot that cannot be locked or holds no service is no error here: the answer then carries
    // just the earlier files.
    auto slot = core::lock_or_err(s.recording_service);
    if (slot && *slot.value()) {
      result.audio_paths = path_texts((*slot.value())->file_paths());
      core::log_info(kSubtitlesTarget, "[Subtitles] Shared {} in-progress audio path(s) with subtitle entry",
                     result.audio_paths.size());
    }
    result.audio_paths = with_earlier(std::move(result.audio_paths));
    co_return result;
  }

  subtitles_info("[Subtitles] Stopping UTS as meeting mode is also inactive.");
  auto taken = detail::stop_and_take_thread(s);
  if (!taken) co_return std::unexpected(std::move(taken.error()));
  std::optional<ProcessingThread> thread = std::move(*taken);
  // No thread to take means no service was running, so the earlier files are the whole answer.
  if (!thread) {
    result.audio_paths = std::move(earlier);
    co_return result;
  }
  // The join waits for the thread to end, so it runs as blocking work while this coroutine is
  // suspended. The mode lock stays held across it: a start that needs the lock cannot overlap the
  // old thread.
  auto joined = co_await core::blocking([&] { return thread->join(); });
  // A thread that ended with a failure does not fail the stop: it is logged, and the earlier files
  // are still returned.
  if (joined) {
    result.audio_paths = path_texts(joined->recording_paths);
  } else {
    core::log_error(kSubtitlesTarget, "[Subtitles] The transcription thread ended with a failure: {}", joined.error());
  }
  result.audio_paths = with_earlier(std::move(result.audio_paths));
  co_return result;
}

// ---- the window ----

shell::WindowAttributes subtitles_window_attributes() {
  shell::WindowAttributes a;
  a.label = std::string(kSubtitlesLabel);
  a.page = "subtitles.html";
  a.title = "Subtitles";
  // A starting size; position_subtitles_window sets one fitted to the chosen screen.
  a.inner_size = {800, 120};
  a.decorations = false;
  a.transparent = true;
  a.page_transparent = true;
  a.always_on_top = true;
  a.skip_taskbar = true;
  a.resizable = false;
  // Built hidden so that create_subtitles_window can make the backgrounds transparent before
  // anything appears.
  a.visible = false;
  return a;
}

// Both branches end in the placement, so a reused bar also moves to the screen the pointer is on
// now. Failing to show an existing window or to build a new one is an error; failing to make it
// transparent or click-through is not.
core::TextResult<> create_subtitles_window(shell::Shell& app) {
  if (auto existing = app.get_window(kSubtitlesLabel)) {
    if (auto shown = existing->show(); !shown) return std::unexpected(shown.error());
    // A window another path made (a page's ensure_window_exists) is not click-through, and a
    // bar that catches the clicks meant for the window below it is in the user's way.
    (void)existing->set_ignore_cursor_events(true);
    return position_subtitles_window(app, *existing);
  }
  subtitles_info("[Subtitles] Creating new subtitle window...");
  auto made = app.create_window(subtitles_window_attributes());
  if (!made) {
    core::log_error(kSubtitlesTarget, "[Subtitles] Failed to create window: {}", made.error());
    return std::unexpected(made.error());
  }
  subtitles_info("[Subtitles] Window created successfully.");
  shell::Window& window = **made;
  auto cleared = window.set_background_color(shell::kTransparent);
  // The page's background is tried only after the window's was accepted. Either failure is logged
  // and the bar still goes up.
  if (cleared) cleared = window.set_page_background_color(shell::kTransparent);
  if (!cleared) core::log_error(kSubtitlesTarget, "[Subtitles] Failed to set transparent background: {}", cleared.error());
  // Click-through once shown: the window exists on the screen by then.
  (void)window.show();
  (void)window.set_ignore_cursor_events(true);
  return position_subtitles_window(app, window);
}

// Casting NaN or an out-of-range double to an integer is undefined in C++, so those cases are
// settled before the cast. The cast itself drops the fraction: 12.9 gives 12 and -12.9 gives -12.
std::int32_t saturate_i32(double value) {
  if (std::isnan(value)) return 0;
  if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(value);
}

// Where screens overlap or mirror each other, the order of the list decides. A point on none of
// them gives nullopt, which sends position_subtitles_window to the window's own screen.
std::optional<shell::Monitor> monitor_at(double x, double y, const std::vector<shell::Monitor>& monitors) {
  const shell::PhysicalPosition point{saturate_i32(x), saturate_i32(y)};
  for (const auto& m : monitors)
    if (m.contains(point)) return m;
  return std::nullopt;
}

// The monitor's size and position are physical and the bar's size is logical, so the bar's lengths
// are multiplied by the scale before they are subtracted. For 2560x1440 at scale 2 and origin (0,
// 0), the width is capped at 800, x is (2560 - 1600) / 2 = 480 and y is 1440 - 300 - 240 = 900.
SubtitlePlacement subtitle_placement(const shell::Monitor& m) {
  // A screen that reports no usable scale is taken at scale 1 rather than giving the bar an
  // infinite or undefined size.
  const double s = std::isfinite(m.scale_factor) && m.scale_factor > 0 ? m.scale_factor : 1.0;
  const double width = static_cast<double>(m.size.width);
  const double height = static_cast<double>(m.size.height);
  SubtitlePlacement p;
  // A screen 800 pixels wide at scale 1 stays under the cap and gets a bar of 720.
  p.size = {std::min(width / s * kWidthFactor, kMaxLogicalWidth), kLogicalHeight};
  p.x = static_cast<double>(m.position.x) + (width - s * p.size.width) * kCentre;
  p.y = static_cast<double>(m.position.y) + height - kBottomGap * s - kLogicalHeight * s;
  p.position = {saturate_i32(p.x), saturate_i32(p.y)};
  return p;
}

core::TextResult<> position_subtitles_window(shell::Shell& app, shell::Window& window) {
  std::optional<shell::Monitor> monitor;
  auto cursor = app.cursor_position();
  auto monitors = app.monitors();
  // Needs both answers; if either call failed, the fallback below applies as it does for a pointer
  // outside the listed screens.
  if (cursor && monitors) monitor = monitor_at(cursor->x, cursor->y, *monitors);
  if (!monitor) {
    auto current = window.current_monitor();
    // Covers a failed query and a successful one without a monitor. Both are logged and count as
    // success, so a start goes on with the bar unplaced.
    if (!current || !*current) {
      core::log_error(kSubtitlesTarget, "[Subtitles] {}", current ? std::string("No monitor available") : current.error());
      return {};
    }
    monitor = std::move(**current);
  }
  core::log_info(kSubtitlesTarget, "[Subtitles] Active monitor: size={}x{}, pos=({}, {}), scale={}", monitor->size.width,
                 monitor->size.height, monitor->position.x, monitor->position.y, monitor->scale_factor);
  const SubtitlePlacement p = subtitle_placement(*monitor);
  // A refused size is a warning, and the move still goes ahead.
  if (auto sized = window.set_size(p.size); !sized)
    core::log_warn(kSubtitlesTarget, "[Subtitles] set_size failed: {}", sized.error());
  core::log_info(kSubtitlesTarget, "[Subtitles] Window logical={}x{}, position=({}, {}) [scale {}]", p.size.width,
                 p.size.height, p.x, p.y, monitor->scale_factor);
  // Given in physical pixels, the target does not depend on the scale of the screen the window is
  // leaving.
  if (auto moved = window.set_physical_position(p.position); !moved) return std::unexpected(moved.error());
  return {};
}

// ---- the page's label ----

std::string subtitle_language_name(std::string_view code) {
  // Codes match whole and in lower case: "en" is found, while "EN" or "en-US" comes back as it is.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kNames{{
      {"en", "English"}, {"nl", "Dutch"}, {"de", "German"}, {"fr", "French"}, {"es", "Spanish"}, {"it", "Italian"},
      {"pt", "Portuguese"}, {"ru", "Russian"}, {"zh", "Chinese"}, {"ja", "Japanese"}, {"ko", "Korean"}, {"he", "Hebrew"},
  }};
  for (const auto& [c, name] : kNames)
    if (c == code) return std::string(name);
  return std::string(code);
}

std::string subtitle_speed_class(std::string_view model_id) {
  // The hyphens on both sides keep "-16-" from matching inside "-160-". An id that ends in its
  // size, without a closing hyphen, gives "Custom".
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kClasses{{
      {"-16-", "Ultra Fast"}, {"-32-", "Fast"}, {"-64-", "Balanced"}, {"-128-", "Best Quality"},
  }};
  for (const auto& [size, speed] : kClasses)
    if (model_id.find(size) != std::string_view::npos) return std::string(speed);
  return "Custom";
}

records::SubtitlesInfo get_subtitles_info(AppState& state, models::ModelServices* models) {
  // The id is copied and the lock released at the end of this statement, so the registry lookup
  // runs without it.
  const std::optional<std::string> id = *core::lock_or_recover(state.current_model);
  // These defaults stand unless there is an id, a registry and a model known under that id.
  records::SubtitlesInfo out{"Default", "Standard", false};
  if (id && models) {
    if (auto model = models->get_model_by_id(*id)) {
      out.language = subtitle_language_name(model->language);
      out.speed = subtitle_speed_class(model->id);
    }
  }
  out.active = state.subtitles_active.load();
  return out;
}

}  // namespace kelvra::live
