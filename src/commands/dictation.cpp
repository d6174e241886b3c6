/*
 * Answers the pages' dictation commands, largely by passing them to the live layer, and sets up
 * the turn detector. A handler reads its arguments, fetches the application state where it needs
 * it, makes its call and then answers or rejects the invocation once. Creating the detector is the
 * flow with steps of its own: look in the shared slot, build on the blocking pool, store the
 * result, and send status events on the way.
 */
#include "commands/dictation.hpp"

#include <optional>
#include <utility>

#include "app_state/app_state.hpp"
#include "commands/command_routes.hpp"
#include "core/error.hpp"
#include "core/event_names.hpp"
#include "core/json_string.hpp"
#include "core/log.hpp"
#include "core/slot.hpp"
#include "models/turn_detector_download.hpp"
#include "live/dictation.hpp"
#include "live/dictation_toggle.hpp"
#include "live/typed_text.hpp"
#include "live/uts.hpp"
#include "platform/keyboard.hpp"
#include "recognizers/turn_detector.hpp"
#include "typing/streaming_typer.hpp"

namespace kelvra::commands {

namespace {
constexpr std::string_view kTarget = "nuvrel_kelvra::commands::recording::dictation";
}  // namespace

// The parameters are taken by value because the coroutine goes on using them after it has been
// suspended. A detector already in the slot ends the call with its own text and no status event.
// The factory can be supplied by the caller; the route leaves it empty.
core::Task<core::TextResult<std::string>> init_turn_detector(
    std::shared_ptr<core::EventSink> events, core::SharedSlot<std::shared_ptr<recognizers::TurnDetector>> slot,
    TurnDetectorFactory factory) {
  core::log_info(kTarget, "DEBUG: init_turn_detector command received");
  {
    // The guard's block ends before the co_await below. A mutex must be released by the thread
    // that locked it, and the coroutine may resume on another.
    auto held = core::lock_or_text(slot);
    if (!held) co_return std::unexpected(std::move(held.error()));
    if (*held.value()) {
      core::log_info(kTarget, "DEBUG: Turn detector already initialized");
      co_return std::string(kAlreadyInitialized);
    }
  }
  (void)events->emit_all(events::kTurnDetectorStatus, core::json_string("Initializing Turn Detector..."));
  // An empty factory stands for the usual one, which downloads the model and gets the sink.
  if (!factory) {
    factory = [](core::EventSink& sink) { return models::download_turn_detector_model(sink); };
  }
  // The outer optional tells whether the factory returned at all, the Result inside it whether it
  // succeeded.
  std::optional<core::Result<std::shared_ptr<recognizers::TurnDetector>>> made;
  std::optional<std::string> task_error;
  try {
    // Captures by reference, which holds because the coroutine's frame waits for the lambda. An
    // exception becomes text below; if it escaped, the handler would never reach its answer.
    co_await core::blocking([&] { made = factory(*events); });
  } catch (const std::exception& e) {
    task_error = e.what();
  }
  // An exception's own text comes first: a factory that threw "disk full" gives "disk full". The
  // fixed text is for a task that ended with neither a result nor an exception.
  if (task_error || !made) co_return std::unexpected(task_error.value_or("the creation task was cancelled"));
  if (!*made) {
    const std::string text = "Turn Detector failed: " + made->error().display();
    (void)events->emit_all(events::kTurnDetectorStatus, core::json_string(text));
    co_return std::unexpected(text);
  }
  {
    // Stored before "Turn Detector Ready" goes out, so a page that reacts to that event finds the
    // detector in place.
    auto held = core::lock_or_text(slot);
    if (!held) co_return std::unexpected(std::move(held.error()));
    *held.value() = std::move(**made);
  }
  (void)events->emit_all(events::kTurnDetectorStatus, core::json_string("Turn Detector Ready"));
  co_return std::string(kTurnDetectorInitialized);
}

// ---- routes ----

namespace {

core::Task<void> h_start_recording(std::shared_ptr<shell::Shell> app, shell::Invocation inv, nlohmann::json) {
  auto started = co_await live::start_recording(app);
  if (!started) co_return reject(inv.resolver, started.error());
  answer_string(inv.resolver, *started);
}

core::Task<void> h_stop_recording(std::shared_ptr<shell::Shell> app, shell::Invocation inv, nlohmann::json) {
  auto stopped = co_await live::stop_recording(app);
  // The result is handed over whole, unlike in h_start_recording, which rejects an error itself
  // and answers with the text.
  answer(inv.resolver, stopped);
}

core::Task<void> h_toggle_always_on_dictation(std::shared_ptr<shell::Shell> app, shell::Invocation inv,
                                              nlohmann::json) {
  auto toggled = co_await live::toggle_always_on_dictation(app);
  answer(inv.resolver, toggled);
}

core::Task<void> h_init_turn_detector(std::shared_ptr<shell::Shell> app, shell::Invocation inv, nlohmann::json) {
  auto st = app_state_of(*app, inv.command);
  if (!st) co_return reject(inv.resolver, st.error());
  // The shell serves as the event sink, and the slot is the application's own, so the detector
  // stays there after the command ends.
  auto made = co_await init_turn_detector(app, (*st)->turn_detector);
  if (!made) co_return reject(inv.resolver, made.error());
  answer_string(inv.resolver, *made);
}

void h_get_always_on_state(Call& c) {
  auto st = app_state_of(c);
  if (!st) return reject(c.resolver, st.error());
  answer_string(c.resolver, live::get_always_on_state(**st));
}

// Takes no argument from the page: the call works from the application state alone.
void h_process_audio_chunk(Call& c) {
  auto st = app_state_of(c);
  if (!st) return reject(c.resolver, st.error());
  auto text = live::process_audio_chunk(**st);
  if (!text) return reject(c.resolver, text.error());
  answer_string(c.resolver, *text);
}

void h_update_typed_text(Call& c) {
  auto text = arg<std::string>(c, "text");
  if (!text) return reject(c.resolver, text.error());
  auto st = app_state_of(c);
  if (!st) return reject(c.resolver, st.error());
  // Looked up at each call. Without a keyboard the command is rejected before any typing state is
  // touched.
  auto keyboard = c.shell.state().try_get<platform::Keyboard>();
  if (!keyboard) return reject(c.resolver, "Keyboard input is not available");
  answer(c.resolver, live::update_typed_text(**st, *keyboard, *text));
}

core::Task<void> h_toggle_dictation(std::shared_ptr<shell::Shell> app, shell::Invocation inv, nlohmann::json) {
  auto toggled = co_await live::toggle_dictation_logic(app);
  answer(inv.resolver, toggled);
}

// Whether dictation is typing now, for a page opened or reloaded during a session.
void h_get_dictation_state(Call& c) {
  auto st = app_state_of(c);
  if (!st) return reject(c.resolver, st.error());
  // Copies the flag and drops the lock within the statement, before the answer is sent.
  bool active = *core::lock_or_recover((*st)->typing_active);
  answer(c.resolver, active);
}

// Forgets what the typer typed so far (nothing is erased on screen): the next text is typed
// from an empty start, without backspaces over earlier output.
void h_reset_typer(Call& c) {
  auto st = app_state_of(c);
  if (!st) return reject(c.resolver, st.error());
  // The text and the counter are reset under one lock, so no thread that takes it sees one cleared
  // without the other.
  auto typer = core::lock_or_text((*st)->streaming_typer);
  if (!typer) return reject(c.resolver, typer.error());
  (*typer)->typed.clear();
  (*typer)->counter = 0;
  // Released by hand, so that the answer is sent without the typer locked.
  typer->unlock();
  answer_null(c.resolver);
}

// A line of the pages' own debugging, in the log.
void h_debug_log(Call& c) {
  auto message = arg<std::string>(c, "message");
  if (!message) return reject(c.resolver, message.error());
  core::log_info(live::kRecordingTarget, "[UI DEBUG] {}", *message);
  answer_null(c.resolver);
}

// The kind must fit the handler's form: the Sync and Dispatcher entries take a Call by reference,
// while the Async ones are coroutines that own their shell pointer, invocation and arguments, as
// they live on past the dispatch.
const Route kDictationRoutes[] = {
    {"get_always_on_state", CommandKind::Sync, &h_get_always_on_state},
    {"get_dictation_state", CommandKind::Sync, &h_get_dictation_state},
    {"process_audio_chunk", CommandKind::Sync, &h_process_audio_chunk},
    {"reset_typer", CommandKind::Sync, &h_reset_typer},
    {"update_typed_text", CommandKind::Sync, &h_update_typed_text},
    {"init_turn_detector", CommandKind::Async, &h_init_turn_detector},
    {"start_recording", CommandKind::Async, &h_start_recording},
    {"stop_recording", CommandKind::Async, &h_stop_recording},
    {"toggle_always_on_dictation", CommandKind::Async, &h_toggle_always_on_dictation},
    {"toggle_dictation", CommandKind::Async, &h_toggle_dictation},
    {"debug_log", CommandKind::Dispatcher, &h_debug_log},
};

}  // namespace

std::span<const Route> dictation_routes() { return kDictationRoutes; }

}  // namespace kelvra::commands
