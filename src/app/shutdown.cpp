/*
 * Stops the recording and recognition objects held in the application state, saves the window
 * geometry and ends the process. The tray's quit and exit_app go through ShutdownSequence, the
 * shell's exit request through exit_requested_cleanup. Both set the stop flag, stop the inputs,
 * join the processing thread and only then release the turn detector and the transcriber. The
 * helpers for these steps take a StepLines table, so the common order is written once for both log
 * wordings. Each path keeps its model-loading guard, if it got one, in the coroutine frame until
 * the clean-up has finished.
 */
#include "app/shutdown.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "app/app_helpers.hpp"
#include "app/logging.hpp"
#include "app_state/app_state.hpp"
#include "app_state/processing_thread.hpp"
#include "audio/audio_recorder.hpp"
#include "audio/dual_audio_capturer.hpp"
#include "audio/recording_service.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "diarization/diarization_stream.hpp"
#include "json/finite.hpp"
#include "paths/app_paths.hpp"
#include "records/transcript.hpp"
#include "recognizers/dual_transcriber.hpp"
#include "recognizers/transcriber.hpp"
#include "recognizers/turn_detector.hpp"
#include "state/atomic_write.hpp"
#include "window-shell/geometry/window_state.hpp"
#include "window-shell/shell.hpp"

namespace kelvra::app {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = core::kRootTarget;

using detail::info;

// The lines of the steps that both sequences share, in each sequence's wording.
struct StepLines {
  std::string_view diarizer;
  std::string_view capturer;
  std::string_view dual_transcriber;
  std::string_view join_before;
  std::string_view join_after;  // empty: none
  std::string_view turn_detector;
  std::string_view transcriber;
};

// Both tables have static storage, so the reference that join_processing_thread takes stays valid
// while that coroutine is suspended. A stop line is logged only after its slot proved to hold
// something; when the line is absent from the log, there was nothing to stop or the slot could not
// be read.
constexpr StepLines kShutdownLines{
    "[SHUTDOWN] Stopping Diarizer...",
    "[SHUTDOWN] Stopping dual audio capturer...",
    "[SHUTDOWN] Stopping dual transcriber streams...",
    "[SHUTDOWN] Waiting for processing thread to join...",
    "[SHUTDOWN] Processing thread joined.",
    "[SHUTDOWN] Dropping turn detector...",
    "[SHUTDOWN] Dropping transcriber...",
};

constexpr StepLines kExitRequestLines{
    "[MAIN-EXIT] Stopping Diarizer...",
    "[MAIN-EXIT] Stopping dual audio capturer...",
    "[MAIN-EXIT] Stopping dual transcriber streams...",
    "[MAIN-EXIT] Waiting for processing thread...",
    "",
    "[MAIN-EXIT] Dropping turn detector...",
    "[MAIN-EXIT] Dropping transcriber...",
};

// A failing object must not keep the others from being stopped: the process ends next.
template <class F>
void step(std::string_view what, F&& f) noexcept {
  // The function is noexcept, so an exception that got past these handlers would end the process
  // before the remaining steps ran. The catch-all is needed for thrown types that do not derive
  // from std::exception.
  try {
    std::forward<F>(f)();
  } catch (const std::exception& e) {
    core::log_error(kTarget, "[SHUTDOWN] {} failed: {}", what, e.what());
  } catch (...) {
    core::log_error(kTarget, "[SHUTDOWN] {} failed: unknown exception", what);
  }
}

// The object in a slot, taken out (take) or shared (copy), under a lock held only for
// that; a poisoned slot gives nothing.
template <class T>
std::shared_ptr<T> take_out(const core::SharedSlot<std::shared_ptr<T>>& slot) {
  auto guard = core::lock_or_err(slot);
  if (!guard) return nullptr;
  // Emptying the slot under the lock means a second caller finds nullptr and skips the step. The
  // object itself is released later, by the caller, after the guard is gone.
  return std::exchange(**guard, nullptr);
}
template <class T>
std::shared_ptr<T> copy_of(const core::SharedSlot<std::shared_ptr<T>>& slot) {
  // The slot keeps its pointer here, so other users can still reach the object after it was
  // stopped; the copy only keeps it alive during the call.
  auto guard = core::lock_or_err(slot);
  if (!guard) return nullptr;
  return **guard;
}

// Both sequences call this before stopping the inputs and before the join. Unlike lock_or_err,
// this lock gives no failure to check, so the flag is written in every case.
void signal_stop(app_state::AppState& s) { *core::lock_or_recover(s.stop_processing) = true; }

// Stops the inputs of the processing thread, in the fixed order: diarizer, captures,
// recognition streams.
void stop_inputs(app_state::AppState& s, const StepLines& lines, const KeepMeetingSegments& keep) {
  step("diarizer", [&] {
    auto diarizer = take_out(s.diarizer);
    if (!diarizer) return;
    info(lines.diarizer);
    // The stop is explicit because releasing this pointer destroys the diarizer only if no one
    // else still shares it.
    diarizer->stop();
    diarizer.reset();
  });
  step("dual audio capturer", [&] {
    auto capturer = copy_of(s.dual_audio_capturer);
    if (!capturer) return;
    info(lines.capturer);
    capturer->stop();
  });
  step("dual transcriber", [&] {
    auto transcriber = copy_of(s.dual_transcriber);
    if (!transcriber) return;
    info(lines.dual_transcriber);
    // A meeting cut short by the exit keeps what was said in it.
    records::MeetingTranscripts segments = transcriber->finish_session();
    // A session without a single segment on either side writes no file. If one side alone has
    // segments, for example 3 local and 0 remote, both lists are still handed on together.
    if (segments.local_segments.empty() && segments.remote_segments.empty()) return;
    if (keep) {
      // An exception from the hook ends only this step: step logs it, and the clean-up goes on to
      // the join.
      keep(segments);
    } else {
      keep_segments_beside_recording(s, segments);
    }
  });
}

// Joins the processing thread after its handle was taken out, with no lock held, on the
// blocking pool so that no runtime worker waits for it.
core::Task<void> join_processing_thread(app_state::AppState& s, const StepLines& lines) {
  std::optional<live::ProcessingThread> thread;
  {
    // The guard must be gone before the co_await below: a lock held across the join could block
    // the very thread that is being waited for. Exchanging the handle for nullopt also ensures
    // that it is joined once; a later call returns at the check.
    auto guard = core::lock_or_recover(s.processing_thread);
    thread = std::exchange(*guard, std::nullopt);
  }
  if (!thread) co_return;
  info(lines.join_before);
  // The lambda may refer to locals because they live in this coroutine's frame, which stays
  // suspended until the blocking call has returned.
  co_await core::blocking([&] {
    step("processing thread join", [&] { (void)thread->join(); });
  });
  if (!lines.join_after.empty()) info(lines.join_after);
}

// Called after the join, so that the processing thread has ended before these slots are emptied.
// Objects go away here only if the slot held the last reference.
void drop_shared(app_state::AppState& s, const StepLines& lines) {
  step("turn detector", [&] {
    auto detector = take_out(s.turn_detector);
    if (!detector) return;
    info(lines.turn_detector);
    detector.reset();
  });
  step("transcriber", [&] {
    auto transcriber = take_out(s.transcriber);
    if (!transcriber) return;
    info(lines.transcriber);
    transcriber.reset();
  });
}

// Waits for the model-loading lock for at most the limit.
core::Task<std::optional<core::AsyncMutex::Guard>> lock_model_loading_within(std::shared_ptr<app_state::AppState> state,
                                                                             std::chrono::nanoseconds limit) {
  // A free lock is taken here without starting a waiter or a timer.
  if (auto guard = state->model_loading_lock.try_lock()) co_return std::move(guard);
  // The waiter holds its own reference to the state, so the mutex outlives the wait. The closure
  // itself is handed to spawn, not a coroutine made from it, because the captures live in the
  // closure and must remain there while the coroutine runs.
  auto body = [state]() -> core::Task<core::AsyncMutex::Guard> { co_return co_await state->model_loading_lock.lock(); };
  auto waiter = core::spawn(std::move(body));
  // Aborting the waiter takes it out of the lock's queue at once.
  auto watchdog = core::run_after(limit, [waiter] { waiter.abort(); });
  // Two outcomes are possible. If the lock comes first, the join yields the guard and the watchdog
  // is cancelled; if the limit passes first, the aborted waiter joins without a value and the
  // caller gets nullopt.
  auto got = co_await waiter.join();
  watchdog.abort();
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

// An injected hook may return, unlike terminate_process, so callers make this their last action
// and leave nothing behind it that relies on the process being gone.
Terminate terminator(const ShutdownHooks& hooks) {
  if (hooks.terminate) return hooks.terminate;
  return [](int code) { terminate_process(code); };
}

// The time is floored to whole seconds because %S would otherwise print a fraction as well, which
// would end up in the file name.
std::string utc_stamp() { return fmt::format("{:%Y%m%dT%H%M%SZ}", std::chrono::floor<std::chrono::seconds>(core::clock().system_now())); }

}  // namespace

void terminate_process(int code) {
  // _Exit runs no destructors or exit handlers and need not write out buffered streams, so the log
  // sink and then all C output streams are flushed by hand first. With another kind of sink the
  // cast gives null and only the streams are flushed.
  if (auto logging = std::dynamic_pointer_cast<Logging>(core::current_log_sink())) logging->flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

void keep_segments_beside_recording(const app_state::AppState& state, const records::MeetingTranscripts& segments) {
  std::optional<fs::path> recording;
  if (auto service = copy_of(state.recording_service)) recording = service->recording_path();
  fs::path target;
  // A path that ends in a separator has no file name to derive from and is treated like a missing
  // recording.
  if (recording && recording->has_filename()) {
    target = *recording;
    // Only the last extension is replaced: "talk.part1.wav" becomes
    // "talk.part1.exit-transcripts.json" in the same folder.
    target.replace_extension(".exit-transcripts.json");
  } else {
    target = paths::app_paths().meeting_recordings_dir / ("meeting-" + utc_stamp() + ".exit-transcripts.json");
  }
  // The text is complete before the target is touched, so a failed conversion leaves no file
  // behind.
  auto text = json::to_pretty_finite(segments);
  if (!text) {
    core::log_error(kTarget, "[SHUTDOWN] Meeting segments not kept: {}", text.error());
    return;
  }
  if (auto written = state::atomic_write(target, *text); !written) {
    core::log_error(kTarget, "[SHUTDOWN] Failed to keep meeting segments at {}: {}", target.string(),
                    written.error().display());
    return;
  }
  core::log_info(kTarget, "[SHUTDOWN] Meeting segments kept at {}", target.string());
}

ShutdownSequence::ShutdownSequence(std::shared_ptr<app_state::AppState> state, KeepMeetingSegments keep)
    : state_(std::move(state)), keep_(std::move(keep)) {}

// The coroutine works through this object's members, so the ShutdownSequence must outlive the
// returned task; callers keep it as a local of the coroutine that awaits the run.
core::Task<void> ShutdownSequence::run() {
  app_state::AppState& s = *state_;
  info("[SHUTDOWN] Starting application shutdown sequence...");
  info("[SHUTDOWN] Attempting to acquire model loading lock...");
  // One attempt without waiting. When it succeeds, the guard is held to the end of the run, delay
  // included, so no load that takes this lock can start meanwhile. When it fails, every later step
  // runs all the same.
  std::optional<core::AsyncMutex::Guard> model_lock = s.model_loading_lock.try_lock();
  info(model_lock ? "[SHUTDOWN] Model loading lock acquired."
                  : "[SHUTDOWN] Model loading lock busy, proceeding with forced shutdown.");

  info("[SHUTDOWN] Signaling stop to processing threads...");
  signal_stop(s);
  stop_inputs(s, kShutdownLines, keep_);
  co_await join_processing_thread(s, kShutdownLines);

  // Released after the join, when the processing thread no longer runs. The slot is emptied even
  // if someone else still holds the recorder.
  step("recorder", [&] {
    auto recorder = take_out(s.recorder);
    if (!recorder) return;
    info("[SHUTDOWN] Dropping recorder...");
    recorder.reset();
  });
  drop_shared(s, kShutdownLines);

  info("[SHUTDOWN] Allowing brief cleanup delay...");
  co_await core::sleep_for(kShutdownCleanupDelay);
  info("[SHUTDOWN] Cleanup complete.");
}

core::Task<void> exit_requested_cleanup(std::shared_ptr<app_state::AppState> state, KeepMeetingSegments keep) {
  app_state::AppState& s = *state;
  info("[MAIN] Waiting for any pending model loads (ExitRequested)...");
  // A load that hangs must not hang the exit with it.
  auto model_lock = co_await lock_model_loading_within(state, kModelLockWaitLimit);
  if (model_lock) {
    info("[MAIN] Lock acquired.");
  } else {
    core::log_warn(kTarget, "[MAIN] Model loading lock still busy after {} s; continuing the exit without it.",
                   kModelLockWaitLimit.count());
  }

  signal_stop(s);
  stop_inputs(s, kExitRequestLines, keep);
  co_await join_processing_thread(s, kExitRequestLines);
  drop_shared(s, kExitRequestLines);
  info("[MAIN-EXIT] Cleanup complete.");
}

void on_run_event(shell::Shell& app, RunEvent event, const ShutdownHooks& hooks) {
  // The other events return before anything is stopped, so the handler can be given every run
  // event.
  if (event != RunEvent::ExitRequested) return;
  info("[MAIN] ExitRequested event received. Cleaning up resources...");
  if (auto state = app.state().try_get<app_state::AppState>()) {
    auto body = [state, keep = hooks.keep_meeting_segments]() -> core::Task<void> {
      co_await exit_requested_cleanup(state, keep);
    };
    (void)core::spawn(std::move(body)).wait();
  }
  // Reached without an application state too: the clean-up is then skipped, but the geometry is
  // still saved and the process still ends.
  shell::geometry::persist_window_state(app);
  terminator(hooks)(0);
}

void attach_run_event_handler(const std::shared_ptr<shell::Shell>& app, ShutdownHooks hooks) {
  // The shell stores this handler, so a strong pointer in it would make the shell keep itself
  // alive. Once the shell is gone, an event does nothing.
  std::weak_ptr<shell::Shell> weak = app;
  app->set_run_event_handler([weak, hooks = std::move(hooks)](RunEvent event) {
    if (auto shell = weak.lock()) on_run_event(*shell, event, hooks);
  });
}

void quit_from_tray(shell::Shell& app, const ShutdownHooks& hooks) {
  if (auto state = app.state().try_get<app_state::AppState>()) {
    auto body = [state, keep = hooks.keep_meeting_segments]() -> core::Task<void> {
      ShutdownSequence sequence(state, keep);
      co_await sequence.run();
    };
    (void)core::spawn(std::move(body)).wait();
  }
  shell::geometry::persist_window_state(app);
  terminator(hooks)(0);
}

core::Task<void> exit_app(std::shared_ptr<shell::Shell> app, ShutdownHooks hooks) {
  info("[MAIN] Exiting application via GUI request");
  if (auto state = app->state().try_get<app_state::AppState>()) {
    ShutdownSequence sequence(state, hooks.keep_meeting_segments);
    co_await sequence.run();
  }
  // The geometry is read from the windows, which live on the main thread.
  (void)co_await app->on_main([&] { shell::geometry::persist_window_state(*app); });
  info("[MAIN] All resources cleaned up. Exiting process.");
  terminator(hooks)(0);
}

}  // namespace kelvra::app
