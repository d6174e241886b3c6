/*
 * Switches the application into and out of meeting recording. Starting sets meeting_mode_active,
 * raises queue_interrupt, empties the language model's slot, tries the diarizer and then starts
 * the transcription service. Stopping clears both signals, collects the diarizer's and the
 * service's findings into a MeetingCapture and hands it to finalize_meeting. The steps share
 * AppState, whose slots have a lock each; an object taken out of a slot is released after that
 * slot's lock is dropped. The toggle reads the flag to choose between start and stop, and its
 * guard keeps two toggles from overlapping.
 */
#include "core/error.hpp"
#include "live/meeting.hpp"

#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app_state/app_state.hpp"
#include "app_state/mode_arbiter.hpp"
#include "audio/dual_audio_capturer.hpp"
#include "audio/system_audio.hpp"
#include "core/event_names.hpp"
#include "core/json_string.hpp"
#include "core/log.hpp"
#include "core/slot.hpp"
#include "live/meeting_finalize.hpp"
#include "live/mode_ui.hpp"
#include "live/replay_running.hpp"
#include "live/uts.hpp"
#include "models/diarization_provisioning.hpp"
#include "paths/app_paths.hpp"
#include "platform/memory.hpp"
#include "recognizers/dual_transcriber.hpp"
#include "recognizers/transcriber_pool.hpp"
#include "state/preferences.hpp"
#include "window-shell/shell.hpp"

namespace kelvra::live {

namespace {

using app_state::AppState;
constexpr std::string_view kMeetingLog = kMeetingTarget;

// The text goes in as an argument, not as the format string, so braces in a message are printed as
// they are.
void meeting_info(std::string_view text) { core::log_info(kMeetingLog, "{}", text); }
void emit_bool(shell::Shell& app, std::string_view event, bool value) {
  (void)app.emit_all(event, value ? "true" : "false");
}

// Fills the gaps function by function, so a registered environment may replace just one of them:
// with only available_parallelism set, the other three come from the defaults. The work is done on
// a copy, which leaves the registered object as it was, and the callers can call every function
// without testing it first.
MeetingEnvironment environment_of(shell::Shell& app) {
  auto defaults = default_meeting_environment(app.state().try_get<AppState>());
  auto registered = app.state().try_get<MeetingEnvironment>();
  if (!registered) return defaults;
  MeetingEnvironment env = *registered;
  if (!env.available_parallelism) env.available_parallelism = defaults.available_parallelism;
  if (!env.ensure_runtime) env.ensure_runtime = defaults.ensure_runtime;
  if (!env.ensure_model) env.ensure_model = defaults.ensure_model;
  if (!env.start_stream) env.start_stream = defaults.start_stream;
  return env;
}

// Starts the streaming diarizer and puts it in the slot; any failure leaves the meeting
// without speaker labels and is not the start's failure.
core::Task<void> start_diarizer(std::shared_ptr<shell::Shell> app, std::shared_ptr<AppState> state,
                                MeetingEnvironment env) {
  // Runs in the order runtime, model, stream, as each step needs the one before. Nothing is
  // returned: the caller goes on either way, and the diarizer slot alone tells whether a stream is
  // there.
  const auto data_root = paths::app_data_dir();
  const auto folder = data_root / "models" / "diarization";
  std::error_code ec;
  // This overload reports through ec instead of throwing. The code is not looked at here, so the
  // steps that use the folder decide whether the start can go on.
  std::filesystem::create_directories(folder, ec);

  shell::Shell& shell = *app;
  // The lambda borrows env, shell and folder. They live in the coroutine's frame, since app, state
  // and env are taken by value, and the co_await keeps that frame until the work is done.
  auto runtime = co_await core::blocking([&] { return env.ensure_runtime(shell, folder); });
  if (!runtime) {
    (void)app->emit_all(events::kSystemLog,
                        core::json_string("ONNX Runtime error: " + core::app_error_to_string(runtime.error())));
    co_return;
  }
  const auto wanted = folder / models::kDiarizationModelFileName;
  auto model = co_await core::blocking([&] { return env.ensure_model(shell, wanted); });
  if (!model) co_return;

  // The segment log lies under the data root, never in whatever folder the process runs in.
  const auto output = data_root / "logs" / kDiarizationOutputName;
  std::filesystem::create_directories(output.parent_path(), ec);
  // Held from the check for a running stream to the exchange, so no other holder of this lock can
  // change the slot in between. There is no co_await in this stretch, so the lock is not carried
  // over a suspension.
  auto slot = core::lock_or_err(state->diarizer);
  if (!slot) co_return;
  // Two running streams are avoided by keeping the first. Past this point the slot is empty or
  // holds a stream that has stopped.
  if (*slot.value() && (*slot.value())->running()) {
    meeting_info("[MEETING] Streaming diarizer already running, keeping it");
    co_return;
  }
  auto started = env.start_stream(app, *model, output);
  if (!started) {
    core::log_info(kMeetingLog, "[MEETING] Streaming diarizer not started: {}", started.error());
    co_return;
  }
  // The replaced stream (a stopped one) is released after the lock.
  auto old = std::exchange(*slot.value(), std::move(*started));
  slot.value().unlock();
  old.reset();
}

// A processing thread with its capturer: the service runs.
bool service_running(AppState& s) {
  // The capturer's lock is taken while this one is still held, so both are seen at one moment. The
  // order is processing_thread first, then dual_audio_capturer.
  auto thread = core::lock_or_recover(s.processing_thread);
  if (!thread->has_value()) return false;
  return static_cast<bool>(*core::lock_or_recover(s.dual_audio_capturer));
}

}  // namespace

// The weak pointer lets an environment carry the settings in its lambdas without keeping AppState
// alive. An empty or expired pointer gives default-constructed sources.
models::ProvisioningSources diarization_sources(const std::weak_ptr<AppState>& settings) {
  auto state = settings.lock();
  if (!state) return models::ProvisioningSources{};
  auto prefs = core::lock_or_recover(state->prefs_models);
  return models::provisioning_sources(prefs->onnx_runtime_release_host, prefs->diarization_model_repository);
}

MeetingEnvironment default_meeting_environment(std::weak_ptr<AppState> settings) {
  MeetingEnvironment env;
  env.available_parallelism = []() -> std::optional<unsigned> {
    // hardware_concurrency gives 0 when the count is not known. That becomes an empty optional, so
    // the caller picks the substitute and does not take 0 for a real count.
    const unsigned n = std::thread::hardware_concurrency();
    if (n == 0) return std::nullopt;
    return n;
  };
  // The sources are asked for inside the lambda, at each call, so a setting changed after the
  // environment was made still counts for the next fetch. The model's lambda does the same.
  env.ensure_runtime = [settings](core::EventSink& app, const std::filesystem::path& folder) {
    return models::ensure_onnx_runtime(app, folder, diarization_sources(settings));
  };
  env.ensure_model = [settings](core::EventSink& app, const std::filesystem::path& model) {
    return models::ensure_diarization_model(app, model, diarization_sources(settings));
  };
  env.start_stream = [](std::shared_ptr<core::EventSink> app, const std::filesystem::path& model,
                        const std::filesystem::path& output) {
    return diarization::DiarizationStream::start(std::move(app), model, output);
  };
  return env;
}

// Refusals come first: until the mode check and the replay check have passed, this function has
// changed nothing. The result is a fixed text on success. A diarizer that fails is no error here,
// while a service that fails to start undoes the meeting.
core::Task<core::TextResult<std::string>> start_meeting_recording(std::shared_ptr<shell::Shell> app,
                                                                            std::shared_ptr<AppState> state) {
  AppState& s = *state;
  meeting_info("[MEETING] Starting meeting recording...");
  if (auto refused = app_state::refusal_to_start(app_state::Mode::meeting, s)) co_return std::unexpected(std::move(*refused));
  // Keeps what the flag was before this call. When it was already set, the replay check and the
  // restart of a running service are both skipped.
  bool was_meeting = false;
  {
    auto meeting = core::lock_or_text(s.meeting_mode_active);
    if (!meeting) co_return std::unexpected(std::move(meeting.error()));
    was_meeting = *meeting.value();
    // A replay holds the mode lock to its end: the meeting would wait for it with its flag set
    // and then find the replay's diarizer. Asked under the flag's lock, which the replay takes
    // to read the flag after it marks itself running, so that of two starts at once one is
    // refused.
    if (!was_meeting && replay_running()) co_return std::unexpected(std::string(kMeetingRefusedByReplay));
    *meeting.value() = true;
  }
  // Raised before the engine leaves its slot, so that jobs are told to abort before the model
  // goes.
  s.queue_interrupt->exchange(true);
  meeting_info("[MEETING] Queue interrupt signal set — in-progress jobs will abort");
  {
    // Declared ahead of the lock on purpose: locals are destroyed in reverse order, so the early
    // returns below also drop the lock before the engine.
    std::shared_ptr<llm::LlmEngine> released;
    auto engine = core::lock_or_text(s.llm_engine);
    if (!engine) co_return std::unexpected(std::move(engine.error()));
    if (*engine.value()) {
      meeting_info("[MEETING] Unloading LLM engine to free memory for meeting");
      released = std::exchange(*engine.value(), nullptr);
      // The id and the last activity are cleared with the engine's lock still held, so whoever
      // takes that lock next does not find an id beside an empty slot. The locks nest in the order
      // llm_engine, llm_loaded_model_id, llm_last_activity.
      auto id = core::lock_or_text(s.llm_loaded_model_id);
      if (!id) co_return std::unexpected(std::move(id.error()));
      *id.value() = std::nullopt;
      auto last = core::lock_or_text(s.llm_last_activity);
      if (!last) co_return std::unexpected(std::move(last.error()));
      *last.value() = std::nullopt;
    }
    // If this was the last reference, the reset destroys the engine. With the lock gone first,
    // other users of the slot need not wait for that.
    engine.value().unlock();
    released.reset();
  }
  (void)platform::collect_freed_memory();
  core::log_info(core::kRootTarget, "[MEMORY] {} — mi_collect", "meeting start");
  (void)app->emit_all(events::kShowDictationToast, toast_payload("loading", "AI processing paused for meeting"));

  // A stream left from an earlier meeting or replay never stands in for this meeting's.
  {
    std::shared_ptr<diarization::DiarizationStream> stale;
    auto slot = core::lock_or_text(s.diarizer);
    if (!slot) co_return std::unexpected(std::move(slot.error()));
    // A running stream is left in place, and start_diarizer will keep it. This comes before the
    // core count is looked at, so a stopped stream is also cleared on a machine that gets no
    // diarizer.
    if (*slot.value() && !(*slot.value())->running()) stale = std::exchange(*slot.value(), nullptr);
    slot.value().unlock();
    stale.reset();
  }

  // The diarizer comes first: whether it runs decides the service's streams (in the mix of
  // both sides only the diarizer tells the speakers apart).
  const MeetingEnvironment env = environment_of(*app);
  // An unknown count becomes 4, which is under the minimum of 6, so such a machine records without
  // the diarizer. A count of 5 is refused too, and 6 is the first that passes.
  const unsigned cores = env.available_parallelism().value_or(kUnknownParallelism);
  const bool diarize = cores >= kDiarizerMinCores;
  core::log_info(kMeetingLog, "[MEETING] CPU cores: {}, streaming diarizer: {}", cores, diarize);
  if (!diarize) {
    core::log_info(kMeetingLog, "[MEETING] Skipping streaming diarizer (cpu_cores={})", cores);
  } else {
    co_await start_diarizer(app, state, env);
  }

  // A service already running for subtitles alone has no microphone stream and records into
  // the subtitles' file: it is restarted with the meeting's streams and a recording of its own.
  if (!was_meeting && service_running(s)) {
    meeting_info("[MEETING] UTS running for subtitles, restarting it with the meeting's streams");
    // A failed stop is logged and does not end the start: the streams are still removed and
    // start_uts is still tried.
    auto joined = co_await stop_uts_thread(state);
    if (!joined) {
      core::log_error(kMeetingLog, "[MEETING] Failed to stop the subtitles' UTS: {}", joined.error());
    } else {
      // The subtitles' file so far is theirs, not the meeting's: their stop names it.
      auto kept = core::lock_or_text(s.subtitle_recordings);
      if (!kept) co_return std::unexpected(std::move(kept.error()));
      for (const auto& p : joined->recording_paths) kept.value()->push_back(p.string());
    }
    // Both sides' streams are taken out of the pool before start_uts, so the new run does not
    // begin with those of the subtitles' run.
    auto pool = core::lock_or_text(s.pool);
    if (!pool) co_return std::unexpected(std::move(pool.error()));
    (void)pool.value()->remove_stream(std::string(kLocalStream));
    (void)pool.value()->remove_stream(std::string(kRemoteStream));
  }

  auto started = co_await start_uts(app, state);
  if (!started) {
    {
      // The undoing follows the order of the start: flag, queue signal, diarizer. The flag is down
      // before the subtitles' service is started again, so that start happens with no meeting
      // active.
      auto meeting = core::lock_or_text(s.meeting_mode_active);
      if (!meeting) co_return std::unexpected(std::move(meeting.error()));
      *meeting.value() = false;
    }
    s.queue_interrupt->exchange(false);
    // The diarizer started for this meeting goes with it.
    std::shared_ptr<diarization::DiarizationStream> unused;
    {
      auto slot = core::lock_or_text(s.diarizer);
      if (!slot) co_return std::unexpected(std::move(slot.error()));
      unused = std::exchange(*slot.value(), nullptr);
    }
    // The slot's lock ended with the block above, and the stream is released in the blocking pool,
    // so its teardown holds up neither.
    if (unused) co_await core::blocking([&] { unused.reset(); });
    // Subtitles whose service was stopped for the meeting get theirs back.
    if (s.subtitles_active.load() && !service_running(s)) {
      if (auto back = co_await start_uts(app, state); !back)
        core::log_error(kMeetingLog, "[MEETING] Failed to restart UTS for subtitles: {}", back.error());
    }
    // The caller gets the reason the meeting failed. A failed restart for the subtitles is only
    // logged and does not replace it.
    co_return std::unexpected(std::move(started.error()));
  }
  co_return std::string(kMeetingStarted);
}

// Does not ask whether a meeting is active; the toggle settles that from the flag before it calls.
// The order matters: diarizer, service, pool streams, subtitles' restart, finalisation.
core::Task<core::TextResult<records::MeetingRecordingResult>> stop_meeting_recording(
    std::shared_ptr<shell::Shell> app, std::shared_ptr<AppState> state) {
  AppState& s = *state;
  meeting_info("[MEETING] Stopping meeting recording...");
  {
    auto meeting = core::lock_or_text(s.meeting_mode_active);
    if (!meeting) co_return std::unexpected(std::move(meeting.error()));
    *meeting.value() = false;
  }
  // Lowered well before finalize_meeting, which queues this meeting's own job, so that job is not
  // met by the signal its meeting raised.
  s.queue_interrupt->exchange(false);
  meeting_info("[MEETING] Queue interrupt signal reset — paused jobs will resume");

  // Filled in three steps: the diarizer gives segments and pairs, the service the recordings and
  // transcripts, and the preferences together with diarized the mixed mode.
  MeetingCapture capture;
  bool diarized = false;
  {
    // Taken out of the slot, so that a later meeting never reads this one's speakers.
    std::shared_ptr<diarization::DiarizationStream> stream;
    {
      auto slot = core::lock_or_text(s.diarizer);
      if (!slot) co_return std::unexpected(std::move(slot.error()));
      stream = std::exchange(*slot.value(), nullptr);
    }
    // Noted now because the stream is gone by the time mixed_mode is decided. It says that there
    // was a stream, even one that found no segments.
    diarized = static_cast<bool>(stream);
    if (!stream) {
      meeting_info("[MEETING] No diarizer active, skipping diarization");
    } else {
      diarization::DiarizationStream& d = *stream;
      // The stop is awaited before the segments and pairs are read, so both lists are taken from a
      // stream that has ended.
      co_await core::blocking([&] { d.stop(); });
      capture.segments = d.segments();
      capture.pairs = d.similarity_pairs();
      core::log_info(kMeetingLog, "[MEETING] Collected {} diarization segments, {} similarity pairs from streaming diarizer",
                     capture.segments.size(), capture.pairs.size());
      co_await core::blocking([&] { stream.reset(); });
    }
  }

  // Read once, so the log line, the error report and the restart below agree even if subtitles are
  // switched during the stop.
  const bool subtitles = s.subtitles_active.load();
  if (!subtitles) meeting_info("[MEETING] Full Stop (Subtitles inactive)");
  else meeting_info("[MEETING] UTS remains active for subtitles. Restarting to downgrade VoiceIO (Disable AEC).");

  // The service is stopped in both cases. Subtitles get a new run further down instead of keeping
  // the meeting's.
  auto joined = co_await stop_uts_thread(state);
  if (joined) {
    for (const auto& p : joined->recording_paths) capture.audio_paths.push_back(p.string());
    capture.local_segments = std::move(joined->local_segments);
    capture.remote_segments = std::move(joined->remote_segments);
  } else if (joined.error().starts_with("Internal state lock poisoned: ")) {
    // The kind of failure is told by the start of its text, so the literal above must match the
    // wording of lock errors exactly. Other failures let the stop go on with no recordings or
    // transcripts from the service.
    co_return std::unexpected(joined.error());
  } else if (!subtitles) {
    core::log_error(kMeetingLog, "[MEETING] Thread join panic: {}", joined.error());
  }

  {
    auto pool = core::lock_or_text(s.pool);
    if (!pool) co_return std::unexpected(std::move(pool.error()));
    (void)pool.value()->remove_stream(std::string(kLocalStream));
    (void)pool.value()->remove_stream(std::string(kRemoteStream));
    meeting_info("[MEETING] Released pool streams for clean restart");
  }

  if (subtitles) {
    // Comes after the pool streams are removed and before the finalisation, so subtitles do not
    // wait for the meeting's files. A failure is logged and leaves the meeting's result alone.
    auto restarted = co_await start_uts(app, state);
    if (!restarted) core::log_error(kMeetingLog, "[MEETING] Failed to downgrade UTS for subtitles: {}", restarted.error());
  }

  {
    auto prefs = core::lock_or_text(s.prefs_models);
    if (!prefs) co_return std::unexpected(std::move(prefs.error()));
    // A meeting without a diarizer ran its two sides apart (see start_uts).
    capture.mixed_mode = prefs.value()->mixed_mode_enabled && diarized;
  }
  shell::Shell& shell = *app;
  // shell and s are borrowed; app and state, held by this coroutine, keep them alive. The
  // finalisation returns a plain result and logs its own write errors, so an unwritten file does
  // not make the stop fail.
  auto result = co_await core::blocking([&] { return finalize_meeting(shell, s, std::move(capture)); });
  co_return result;
}

core::Task<core::TextResult<>> toggle_meeting_recording(std::shared_ptr<shell::Shell> app) {
  // The guard lives until the coroutine ends, so it covers the whole awaited start or stop. A
  // second press in that time gets a success and changes nothing.
  auto guard = app_state::ToggleGuard::try_enter(app_state::MEETING_TOGGLE_IN_PROGRESS);
  if (!guard) {
    meeting_info("[MEETING] toggle_meeting_recording: already in progress, ignoring");
    co_return core::TextResult<>{};
  }
  auto state = app->state().try_get<AppState>();
  if (!state) co_return std::unexpected(std::string("the application state is not registered"));
  // The maker is optional. When there is one, the toast window is ensured before the first toast
  // is shown; without one the toasts are sent all the same.
  auto maker = app->state().try_get<WindowMaker>();
  if (maker && maker->ensure) {
    // Window requests wait for the main thread: made from the blocking pool.
    shell::Shell& shell = *app;
    co_await core::blocking([&] { (void)maker->ensure(shell, kToastLabel); });
  }

  bool active = false;
  {
    // The block ends the lock before start or stop is called, as both take the same lock
    // themselves.
    auto meeting = core::lock_or_text(state->meeting_mode_active);
    if (!meeting) co_return std::unexpected(std::move(meeting.error()));
    active = *meeting.value();
  }
  shell::Shell& shell = *app;
  if (active) {
    meeting_info("[MEETING] toggle_meeting_recording: stopping");
    emit_bool(shell, events::kMeetingRecordingStopping, true);
    // These toasts go out one after another before the stop begins; they do not follow its
    // progress.
    for (std::string_view m : {"Closing microphone...", "Stopping transcriber...", "Stopping remote capture...",
                               "Saving recording..."})
      show_toast(shell, "loading", m);
    auto stopped = co_await stop_meeting_recording(app, state);
    // Sent for a failed stop as well, so listeners leave the stopping state either way.
    emit_bool(shell, events::kMeetingRecordingStopping, false);
    emit_bool(shell, events::kMeetingRecordingState, false);
    if (stopped) show_toast(shell, "stopped", "Stopped");
    else show_toast(shell, "stopped", "Failed to stop: " + stopped.error());
    refresh_tray(app);
    if (stopped) core::log_info(kMeetingLog, "[MEETING] toggle: stopped, audio_paths={}", stopped->audio_paths);
  } else {
    meeting_info("[MEETING] toggle_meeting_recording: starting");
    show_toast(shell, "loading", "Loading model...");
    show_toast(shell, "loading", "Opening microphone...");
    auto started = co_await start_meeting_recording(app, state);
    // Carries the real outcome, so a refused or failed start tells listeners that no recording
    // runs.
    emit_bool(shell, events::kMeetingRecordingState, started.has_value());
    if (started) show_toast(shell, "ready", "Meeting recording ready");
    else show_toast(shell, "stopped", "Failed to start: " + started.error());
    refresh_tray(app);
  }
  // A failed start or stop has already been shown as a toast, and the toggle still returns
  // success. Its own errors are a missing application state and a failed lock on the flag.
  co_return core::TextResult<>{};
}

core::TextResult<> unload_meeting_mode(AppState& state) {
  {
    // If this lock fails, the function returns before the queue signal is touched, so the two are
    // not left half reset.
    auto meeting = core::lock_or_text(state.meeting_mode_active);
    if (!meeting) return std::unexpected(std::move(meeting.error()));
    *meeting.value() = false;
  }
  state.queue_interrupt->exchange(false);
  meeting_info("[MEETING] unload_meeting_mode: meeting_mode_active set to false, queue unblocked");
  return {};
}

// Both locks are held while the segments are read, dual_transcriber first and dual_audio_capturer
// inside it. Code that needs both should keep this order.
core::TextResult<records::MeetingTranscripts> get_meeting_transcripts(AppState& state) {
  auto transcriber = core::lock_or_text(state.dual_transcriber);
  if (!transcriber) return std::unexpected(std::move(transcriber.error()));
  // No transcriber means that no service runs; that is an empty answer, not an error.
  if (!*transcriber.value()) return records::MeetingTranscripts{};
  records::MeetingTranscripts out;
  {
    auto capturer = core::lock_or_text(state.dual_audio_capturer);
    if (!capturer) return std::unexpected(std::move(capturer.error()));
    // The application's name is filled in only when a capturer with system audio is there. The two
    // transcripts do not depend on it.
    if (*capturer.value() && (*capturer.value())->system_audio) out.source_app = (*capturer.value())->system_audio->source_app();
    out.local_segments = (*transcriber.value())->local_segments();
    out.remote_segments = (*transcriber.value())->remote_segments();
  }
  return out;
}

}  // namespace kelvra::live
