/*
 * Starts and stops dictation sessions and switches the always-on mode built on them. A start
 * checks for refusals, loads the streaming model without the recorder held, then sets up recorder,
 * stream and voice activity and hands them to a session thread. A stop goes the other way:
 * recorder, thread, then the stream's last words, which are typed as a correction. Always-on mode
 * wraps both with its phase, the typing flag and a history item. Starts take the model-loading
 * lock before the mode lock, and the recorder's lock before the pool's.
 */
#include "live/dictation.hpp"

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "app_state/always_on_state.hpp"
#include "app_state/app_state.hpp"
#include "app_state/mode_arbiter.hpp"
#include "audio/audio_recorder.hpp"
#include "audio/microphone_watch.hpp"
#include "audio/recording_service.hpp"
#include "core/clock.hpp"
#include "core/debug_text.hpp"
#include "core/error.hpp"
#include "core/event_names.hpp"
#include "core/json_string.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"
#include "diarization/diarization_stream.hpp"
#include "live/always_on.hpp"
#include "live/dictation_text.hpp"
#include "live/dictation_thread.hpp"
#include "live/dictation_toggle.hpp"
#include "live/mode_helpers.hpp"
#include "live/mode_ui.hpp"
#include "live/recording_modes.hpp"
#include "live/mode_texts.hpp"
#include "live/replay_running.hpp"
#include "live/vad_threads.hpp"
#include "models/model_services.hpp"
#include "platform/keyboard.hpp"
#include "records/history_item.hpp"
#include "recognizers/pool_loading.hpp"
#include "recognizers/transcriber_pool.hpp"
#include "models/vad_model.hpp"
#include "state/history_store.hpp"
#include "state/persistence.hpp"
#include "state/preferences.hpp"
#include "typing/streaming_typer.hpp"
#include "window-shell/shell.hpp"

namespace kelvra::live {

namespace {

using app_state::AppState;
constexpr std::uint32_t kVadRate = 16000;
constexpr std::string_view kNoState = "the application state is not registered";
// How long a start waits for the microphone's stream before it gives up on it.
constexpr auto kMicrophoneOpenLimit = std::chrono::seconds(5);

// Starts the recorder and waits for its device: a start is only reported while audio is
// captured. A device that does not open ends the run again and is the start's failure.
core::TextResult<> start_capture(audio::AudioRecorder& rec) {
  if (auto started = rec.start(); !started) return std::unexpected(started.error());
  // The wait is bounded, because the caller holds the recorder's lock, and in a start also the
  // mode and model-loading locks, for as long as it lasts.
  if (auto opened = rec.wait_until_open(kMicrophoneOpenLimit); !opened) {
    rec.stop();
    core::log_error(kDictationTarget, "[Dictation] The microphone did not open: {}", opened.error());
    return std::unexpected("Could not open the microphone: " + opened.error());
  }
  return {};
}

void dictation_info(std::string_view text) { core::log_info(kDictationTarget, "{}", text); }

}  // namespace

// Carries the decoding choices of the model preferences over to one stream; nothing is checked or
// clamped here.
records::StreamingParams dictation_params(const state::ModelPrefs& m) {
  records::StreamingParams p;
  p.decoding_method = m.decoding_method;
  p.rule1_min_trailing_silence = m.rule1_min_trailing_silence;
  p.rule2_min_trailing_silence = m.rule2_min_trailing_silence;
  p.rule3_min_utterance_length = m.rule3_min_utterance_length;
  p.max_active_paths = m.max_active_paths;
  // Not a preference: endpoint detection is on for each dictation stream.
  p.enable_endpoint = true;
  return p;
}

namespace {

template <class T>
core::TextResult<T> read(const core::SharedSlot<T>& slot) {
  // Returns a copy, so the lock is gone once the caller has the value. A lock that cannot be had
  // becomes the error text instead of an exception.
  auto guard = core::lock_or_text(slot);
  if (!guard) return std::unexpected(std::move(guard.error()));
  return **guard;
}

// Missing model services and an unknown id both give nullopt, and the caller reports either as a
// model that was not found.
std::optional<recognizers::ModelInfo> find_model(shell::Shell& app, const std::string& id) {
  auto models = app.state().try_get<models::ModelServices>();
  if (!models) return std::nullopt;
  return models->get_model_by_id(id);
}

// Everything start prepares before it takes the recorder.
struct StartPlan {
  // Copied out of the shared slot, so a model chosen later does not change this start.
  std::string model_id;
  bool streaming = false;
  // Filled in by load_streaming_model; it keeps its default contents when no streaming model is
  // used.
  recognizers::ModelInfo model;
  records::StreamingParams params;
  state::VadPrefs vad;
  state::ModelPrefs models;
  // Stays empty when voice activity is off or the detector could not be made; start_vad then
  // starts no worker.
  std::optional<speech_binding::TenVad> detector;
};

// The session's chunk channel, detector and threads, made under the recorder's lock.
struct VadSetup {
  // Shared with the recorder, which holds it as its chunk sender until the session stops or
  // another start replaces it.
  std::shared_ptr<VadChunkChannel> channel;
  // Moved into the session thread's inputs at the end of a successful start. After a failure
  // before that point they are still here and are released with the setup.
  std::optional<VadThreads> threads;
};

// The refusals, the selected model and one read of the model and voice-activity
// preferences.
core::TextResult<StartPlan> plan_start(AppState& s) {
  // The refusal comes first, before any preference is read or model touched. Each later lock is
  // released before the next is taken, so this step never holds two of them.
  if (auto refused = app_state::refusal_to_start(app_state::Mode::dictation, s)) return std::unexpected(std::move(*refused));
  StartPlan plan;
  {
    auto current = core::lock_or_text(s.current_model);
    if (!current) return std::unexpected(std::move(current.error()));
    // An id that was never set and one set to empty text are refused alike; the code below needs a
    // non-empty id.
    if (!current.value()->has_value() || current.value()->value().empty())
      return std::unexpected(std::string(kNoModelSelected));
    plan.model_id = **current.value();
  }
  {
    auto flag = core::lock_or_text(s.is_streaming);
    if (!flag) return std::unexpected(std::move(flag.error()));
    plan.streaming = *flag.value();
  }
  // Whole copies, taken once: the load, the stream and the session thread then work from the same
  // values even if the preferences change during the start.
  auto models = read(s.prefs_models);
  if (!models) return std::unexpected(models.error());
  plan.models = std::move(*models);
  auto vad = read(s.prefs_vad);
  if (!vad) return std::unexpected(vad.error());
  plan.vad = *vad;
  plan.params = dictation_params(plan.models);
  return plan;
}

// The model in the pool, loaded outside every lock while the job queue pauses, and the
// detector, which may have to fetch its model first: that happens here, before any lock.
core::Task<core::TextResult<>> load_streaming_model(shell::Shell& app, AppState& s, StartPlan& plan) {
  // Fills plan.model and plan.detector. The lambdas handed to the blocking pool refer to locals of
  // this coroutine, which stay alive because each one is awaited before the function goes on.
  std::optional<recognizers::ModelInfo> model;
  const std::string& id = plan.model_id;
  co_await core::blocking([&] { model = find_model(app, id); });
  if (!model) co_return std::unexpected("Model '" + plan.model_id + "' not found");
  plan.model = *model;
  // The job queue pauses for the load only: a model already in the pool needs no pause.
  bool interrupted = false;
  // Handed to the pool's loader to call when it has to load. The interrupted flag remembers
  // whether that happened, since the interrupt must be lowered later only by the start that raised
  // it.
  const std::function<void()> pause_queue = [&] {
    s.queue_interrupt->exchange(true);
    interrupted = true;
    dictation_info("[DICTATION] Queue interrupt set \u2014 loading streaming model");
  };
  std::optional<std::expected<recognizers::PoolModel, recognizers::PoolLoadError>> in_pool;
  std::optional<std::string> panic;
  const recognizers::ModelInfo& entry = plan.model;
  const records::StreamingParams& params = plan.params;
  // An exception is kept as text instead of leaving the function here, so that the queue's
  // interrupt is lowered below whether the load succeeded, failed or threw.
  try {
    in_pool = co_await recognizers::load_into_pool(s.pool, entry, params, pause_queue);
  } catch (const std::exception& e) {
    panic = e.what();
  }
  if (interrupted) s.queue_interrupt->exchange(false);
  // Two layers of failure: an empty in_pool means the load threw, while an error inside it is the
  // loader's own answer and brings its own message.
  if (panic || !in_pool) co_return std::unexpected("Model load task panicked: " + panic.value_or("cancelled"));
  if (!*in_pool) co_return std::unexpected(in_pool->error().message("Failed to load model: "));
  if (plan.vad.vad_enabled) {
    const state::VadPrefs& v = plan.vad;
    std::optional<speech_binding::TenVad> detector;
    co_await core::blocking([&] {
      // The threshold preference is in milliseconds and is passed on in seconds: 500 becomes 0.5.
      auto made = models::init_dictation_vad(v.vad_sensitivity, v.vad_min_speech_duration,
                                                  static_cast<float>(v.vad_threshold_ms) / 1000.0F, kVadRate);
      // A detector that cannot be made is no failure of the start: the plan's detector stays empty
      // and dictation goes on without the voice-activity worker.
      if (made) detector.emplace(std::move(*made));
    });
    plan.detector = std::move(detector);
  }
  co_return core::TextResult<>{};
}

// A start while this session's thread runs, with its stream in the pool: nothing to do.
core::TextResult<bool> session_running(AppState& s, bool streaming) {
  // Asked with the mode lock held, so the answer cannot be changed by another start while this one
  // acts on it.
  auto thread = core::lock_or_text(s.processing_thread);
  if (!thread) return std::unexpected(std::move(thread.error()));
  // A thread that has ended but was not yet collected does not count as a running session.
  const bool running = thread.value()->has_value() && !thread.value()->value().finished();
  // Released before the pool is locked, so that the two locks are not held together.
  thread.value().unlock();
  // Without a streaming model the answer is no, and the start goes on to restart the recorder with
  // the current microphone.
  if (!running || !streaming) return false;
  auto pool = core::lock_or_text(s.pool);
  if (!pool) return std::unexpected(std::move(pool.error()));
  return pool.value()->has_stream(std::string(kDictationStream));
}

struct AudioChoice {
  // Nothing or empty text both mean that no particular microphone was chosen; the recorder is then
  // given nullopt.
  std::optional<std::string> microphone;
  bool record_on = false;
  // The preference's own text, turned into a format when the recording service is created.
  std::string format_text;
};

core::TextResult<AudioChoice> read_audio_choice(AppState& s) {
  // One lock for the three values, so that they come from the same state of the preferences.
  auto audio = core::lock_or_text(s.prefs_audio);
  if (!audio) return std::unexpected(std::move(audio.error()));
  return AudioChoice{audio.value()->selected_microphone, audio.value()->enable_audio_recording,
                     audio.value()->recording_format};
}

// The steps of a start that run with the recorder held, without a suspension.
struct RecorderStart {
  std::shared_ptr<shell::Shell> app;
  std::shared_ptr<AppState> state;
  // The plan, the choice and the setup are locals of start_recording; run() does not suspend, so
  // they outlive it.
  StartPlan& plan;
  const AudioChoice& choice;
  std::shared_ptr<platform::Keyboard> keyboard;
  // Outside the recorder's lock, so that the threads are joined after it is released.
  VadSetup& vad;

  // The order matters: the stream gives the speech flag that the voice-activity worker needs, the
  // worker's channel must be in place before audio flows, and the session thread comes last
  // because it uses all of them. A failed step ends the start with its text.
  core::TextResult<std::string> run() {
    AppState& s = *state;
    // Held until run() returns, the wait for the microphone included, so stop_recorder,
    // is_recording and process_audio_chunk wait for a start that is under way.
    auto recorder = core::lock_or_text(s.recorder);
    if (!recorder) return std::unexpected(std::move(recorder.error()));
    // Made at the first start and kept for later ones; each start only configures it anew.
    if (!*recorder.value()) *recorder.value() = std::make_shared<audio::AudioRecorder>();
    // One signal for both ends: the recorder gets it here and the session thread receives it as
    // its audio_wait.
    auto audio_wait = std::make_shared<audio::DataReady>();
    if (!*recorder.value()) return std::unexpected(std::string(kFailedToInitializeRecorder));
    audio::AudioRecorder& rec = **recorder.value();
    // Restarted so that a changed microphone takes effect.
    if (rec.is_capturing()) {
      dictation_info("DEBUG: Stopping existing recorder to apply new configuration");
      rec.stop();
    }
    // Empty text is passed on as nullopt, not as a device with an empty name.
    rec.set_selected_device(choice.microphone.has_value() && !choice.microphone->empty() ? choice.microphone
                                                                                       : std::nullopt);
    rec.data_ready = audio_wait;
    // Drops a channel left from an earlier session. start_vad puts a new one in when voice
    // activity is on.
    rec.chunk_sender = nullptr;
    // Without a streaming model only the recorder runs.
    if (!plan.streaming) {
      if (auto started = start_capture(rec); !started) return std::unexpected(started.error());
      return std::string(kRecordingStarted);
    }
    const state::VadPrefs& v = plan.vad;
    core::log_info(kDictationTarget,
                   "Starting recording with prefs: VAD={}, Turn={}, ForceReset={}, Threshold={}ms, Sensitivity={}, "
                   "MinDur={}s",
                   v.vad_enabled, plan.models.turn_detection_enabled, plan.models.force_endpoint_reset,
                   v.vad_threshold_ms, v.vad_sensitivity, v.vad_min_speech_duration);
    auto speech_flag = make_stream();
    if (!speech_flag) return std::unexpected(std::move(speech_flag.error()));
    (void)app->emit_all(events::kRecordingPhase, "\"mic\"");
    // Comes before the capture, so that the first chunks already have a channel to go to.
    start_vad(rec, *speech_flag);
    if (auto started = start_capture(rec); !started) return std::unexpected(started.error());
    // The recognizer's stream starts once the device is known to be open; a microphone that fails
    // ends the start before this.
    if (auto started = start_stream(); !started) return std::unexpected(std::move(started.error()));
    (void)app->emit_all(events::kRecordingPhase, "\"ready\"");
    // Comes before the thread is started: a stop flag still up from the last session would be seen
    // by the new thread, and old session text would be mixed with the new.
    if (auto cleared = clear_session(); !cleared) return std::unexpected(std::move(cleared.error()));
    if (auto recording = start_session_recording(rec); !recording) return std::unexpected(std::move(recording.error()));
    return spawn_session_thread(std::move(audio_wait));
  }

 private:
  // The stream (an existing one is kept) and its speech flag.
  core::TextResult<recognizers::SharedFlag> make_stream() {
    AppState& s = *state;
    recognizers::SharedFlag speech_flag;
    std::shared_ptr<recognizers::TurnDetector> turn_detector;
    {
      // The shared pointer is copied and the lock released before the pool is locked.
      auto detector = core::lock_or_text(s.turn_detector);
      if (!detector) return std::unexpected(std::move(detector.error()));
      turn_detector = *detector.value();
    }
    auto pool = core::lock_or_text(s.pool);
    if (!pool) return std::unexpected(std::move(pool.error()));
    const auto settings = recognizers::stream_vad_settings(plan.vad, plan.models);
    if (auto made = pool.value()->create_stream_with_model(std::string(kDictationStream), plan.model, plan.params,
                                                           false, settings, turn_detector);
        !made) {
      return std::unexpected("Failed to create dictation stream: " + made.error());
    }
    // Set on the recognizer after creation, so that a stream kept from before also follows the
    // current turn-detection and reset preferences.
    if (auto* stream = pool.value()->get_stream_mut(std::string(kDictationStream)); stream && stream->recognizer) {
      stream->recognizer->set_turn_detection(plan.models.turn_detection_enabled);
      stream->recognizer->set_forced_reset(plan.models.force_endpoint_reset);
      speech_flag = stream->recognizer->voice_activity_flag();
    }
    // Empty when the pool has no such stream or the stream has no recognizer; neither is treated
    // as an error here.
    return speech_flag;
  }

  // Voice activity: the recorder sends its chunks to the worker.
  void start_vad(audio::AudioRecorder& rec, const recognizers::SharedFlag& speech_flag) {
    // With voice activity off the recorder keeps its null sender, and the session thread gets no
    // worker threads.
    if (!plan.vad.vad_enabled) return;
    vad.channel = std::make_shared<VadChunkChannel>();
    rec.chunk_sender = vad.channel;
    if (plan.detector) {
      dictation_info("DEBUG: Setting up VAD worker implementation");
      // The worker takes over the detector. The plan's own optional would still hold a moved-from
      // object, so it is emptied on the next line.
      vad.threads = VadThreads::start(vad.channel, std::move(*plan.detector), app, speech_flag);
      plan.detector.reset();
    }
  }

  core::TextResult<> start_stream() {
    auto pool = core::lock_or_text(state->pool);
    if (!pool) return std::unexpected(std::move(pool.error()));
    // A missing stream or recognizer is passed over; only a recognizer that refuses to start is a
    // failure.
    if (auto* stream = pool.value()->get_stream_mut(std::string(kDictationStream)); stream && stream->recognizer) {
      if (auto started = stream->recognizer->start_stream(); !started) return std::unexpected(started.error());
    }
    return {};
  }

  // The stop flag down and the session's texts emptied.
  core::TextResult<> clear_session() {
    // Each value has its own lock, taken and released in turn. A failure part of the way leaves
    // the earlier ones cleared, which does no harm because the start ends there.
    AppState& s = *state;
    {
      auto stop = core::lock_or_text(s.stop_processing);
      if (!stop) return std::unexpected(std::move(stop.error()));
      *stop.value() = false;
    }
    {
      auto text = core::lock_or_text(s.dictation_session_text);
      if (!text) return std::unexpected(std::move(text.error()));
      text.value()->clear();
    }
    // The text of the segment now on screen: type_final_correction works out its correction from
    // it, so it must not begin with words of an earlier session.
    auto screen = core::lock_or_text(s.dictation_segment_screen);
    if (!screen) return std::unexpected(std::move(screen.error()));
    screen.value()->clear();
    return {};
  }

  // The session's recording, unless a meeting records already.
  core::TextResult<> start_session_recording(audio::AudioRecorder& rec) {
    // Returns an error only for a lock or a missing settings folder. A recording service that
    // cannot be created or started is logged, and dictation goes on without an audio file.
    AppState& s = *state;
    bool meeting = false;
    {
      // Read in a block of its own, so that the flag is not locked while the recording service is
      // set up.
      auto m = core::lock_or_text(s.meeting_mode_active);
      if (!m) return std::unexpected(std::move(m.error()));
      meeting = *m.value();
    }
    if (meeting) {
      dictation_info("[Standalone] Meeting is active \u2014 skipping dictation RecordingService init so the meeting's audio file "
           "isn't orphaned");
      return {};
    }
    if (!choice.record_on) return {};
    auto slot = core::lock_or_text(s.recording_service);
    if (!slot) return std::unexpected(std::move(slot.error()));
    const auto parent = state::settings_path().parent_path();
    if (parent.empty()) return std::unexpected(std::string(kNoSettingsParent));
    auto service =
        audio::RecordingService::create(parent / "recordings", audio::recording_format_from_setting(choice.format_text));
    const std::uint32_t rate = rec.sample_rate();
    core::log_info(kDictationTarget, "[Standalone] Starting recording service at {} Hz", rate);
    // Joins the two possible failures, creating the service and starting it, into one result, so
    // that a single branch below handles both.
    core::Result<void> started = service ? service->start("recording", rate)
                                         : core::Result<void>(std::unexpected(service.error()));
    if (!started) {
      core::log_error(kDictationTarget, "[Standalone] Failed to start recording service: {}",
                      started.error().display());
      // Tracks opened before the failure get their end pages.
      if (service) (void)service->stop();
    } else {
      *slot.value() = std::make_shared<audio::RecordingService>(std::move(*service));
    }
    return {};
  }

  // The last step of a streaming start: it gives the session its id, tells the pages about it and
  // passes the resources on to the thread.
  core::TextResult<std::string> spawn_session_thread(std::shared_ptr<audio::DataReady> audio_wait) {
    auto session_id = core::new_uuid_v4();
    if (!session_id) return std::unexpected(session_id.error().display());
    (void)app->emit_all(events::kRecordingSessionStarted, "{\"session_id\":" + core::json_string(*session_id) + "}");
    DictationThreadInputs inputs;
    inputs.app = app;
    inputs.state = state;
    inputs.audio_wait = std::move(audio_wait);
    inputs.session_id = *session_id;
    inputs.batch_ms = plan.models.inference_batch_size_ms;
    inputs.keyboard = keyboard;
    // From here the session thread owns the voice-activity threads, and the setup in
    // start_recording no longer does.
    inputs.vad = std::move(vad.threads);
    // The shared pointer keeps the callable copyable whatever the inputs hold. Its body moves the
    // inputs out, so it may run only once.
    auto thread = ProcessingThread::spawn("dictation", [inputs = std::make_shared<DictationThreadInputs>(
                                                            std::move(inputs))]() mutable {
      return run_dictation_thread(std::move(*inputs));
    });
    if (!thread) return std::unexpected("Failed to start the dictation thread: " + thread.error());
    // The stored handle is what session_running looks at and what a later stop takes out to join.
    auto slot = core::lock_or_text(state->processing_thread);
    if (!slot) return std::unexpected(std::move(slot.error()));
    *slot.value() = std::move(*thread);
    return std::string(kRecordingStarted);
  }
};

// Stops the recorder, which lets go of the voice-activity channel that closes with the
// session. Runs on the blocking pool.
std::optional<std::string> stop_recorder(AppState& s) {
  // The result is the failure's text; nullopt means it went well, also when no recorder was ever
  // made.
  auto recorder = core::lock_or_text(s.recorder);
  if (!recorder) return std::move(recorder.error());
  if (*recorder.value()) {
    (*recorder.value())->stop();
    (*recorder.value())->chunk_sender = nullptr;
  }
  return std::nullopt;
}

// Sets the stop flag and joins the session's thread: the files it recorded.
core::Task<core::TextResult<std::vector<std::string>>> join_session_thread(AppState& s) {
  // Stays empty when there is no thread or the thread failed: such failures are logged and the
  // stop goes on. Only failing to take the thread is returned as an error.
  std::vector<std::string> paths;
  auto taken = detail::stop_and_take_thread(s);
  if (!taken) co_return std::unexpected(std::move(taken.error()));
  std::optional<ProcessingThread> thread = std::move(*taken);
  if (!thread) co_return paths;
  std::optional<core::TextResult<ProcessingResult>> joined;
  std::optional<std::string> spawn_error;
  try {
    // Joining waits until the thread has ended, so it runs on the blocking pool instead of holding
    // up the coroutine's own thread.
    co_await core::blocking([&] { joined = thread->join(); });
  } catch (const std::exception& e) {
    spawn_error = e.what();
  }
  // An empty joined means the wait itself failed; an error inside it comes from the session
  // thread.
  if (spawn_error || !joined) {
    core::log_error(kDictationTarget, "[Dictation] stop_uts_thread error: spawn_blocking error: {}",
                    spawn_error.value_or("cancelled"));
  } else if (!*joined) {
    core::log_error(kDictationTarget, "[Dictation] stop_uts_thread error: UTS thread panicked: {}",
                    core::debug_quoted(joined->error()));
  } else {
    for (const auto& p : (*joined)->recording_paths) paths.push_back(p.string());
  }
  co_return paths;
}

// The stream's last words, and the stream out of the pool; the model stays loaded.
core::TextResult<std::string> flush_dictation_stream(AppState& s) {
  std::string flushed;
  // Declared outside the block, so that the removed stream is destroyed after the pool's lock is
  // released.
  std::optional<recognizers::PoolStream> removed;
  {
    auto pool = core::lock_or_text(s.pool);
    if (!pool) return std::unexpected(std::move(pool.error()));
    if (auto* stream = pool.value()->get_stream_mut(std::string(kDictationStream)); stream && stream->recognizer) {
      // Flushing comes before stopping, while the recognizer can still turn its remaining audio
      // into words. No answer counts as empty text.
      flushed = stream->recognizer->flush_stream().value_or("");
      stream->recognizer->stop_stream();
    }
    removed = pool.value()->remove_stream(std::string(kDictationStream));
  }
  return flushed;
}

// The last words' correction of what is on screen, typed on the main thread.
core::TextResult<> type_final_correction(shell::Shell& app, AppState& s, const std::string& flushed) {
  const std::string final_text(core::utf8_trim(flushed));
  // Without last words nothing is typed and the text on screen stays as it is.
  if (final_text.empty()) return {};
  std::string screen;
  std::string session;
  {
    auto slot = core::lock_or_text(s.dictation_segment_screen);
    if (!slot) return std::unexpected(std::move(slot.error()));
    // Taken out, not copied: the segment ends with this correction, so nothing later may be
    // compared with it.
    screen = std::exchange(*slot.value(), std::string());
  }
  {
    auto slot = core::lock_or_text(s.dictation_session_text);
    if (!slot) return std::unexpected(std::move(slot.error()));
    // Only copied, because always_on_off still needs the session's text for the history after the
    // stop.
    session = *slot.value();
  }
  // Works out how many characters to delete and what to type so that the segment on screen becomes
  // the final text. The separator depends on what the session typed before.
  ScreenEdit edit = screen_edit(screen, session_separator(session, final_text), final_text);
  if (auto keyboard = app.state().try_get<platform::Keyboard>()) {
    // The job owns its text and shares the keyboard and the typer, because it may run after this
    // function has returned.
    auto job = [keyboard, typer = s.streaming_typer, text = std::move(edit.text_to_type), separator = edit.separator,
                backspaces = edit.backspaces]() mutable {
      typing::run_type_edit({.text = std::move(text), .typer = typer, .separator = separator, .backspaces = backspaces},
                    *keyboard);
    };
    (void)app.post(std::move(job));
  }
  return {};
}

}  // namespace

// The application is taken by value, so the coroutine keeps it alive over its suspensions. Both
// locks, once taken, are held to the end, which makes a second start wait and then find the first
// one's session.
core::Task<core::TextResult<std::string>> start_recording(std::shared_ptr<shell::Shell> app) {
  auto state = app->state().try_get<AppState>();
  if (!state) co_return std::unexpected(std::string(kNoState));
  AppState& s = *state;
  // A replay holds the mode lock to its end: a start during one is refused at once instead
  // of waiting for it with the model-loading lock held.
  if (replay_running()) co_return std::unexpected(std::string(kDictationRefusedByReplay));
  // Taken before the model is looked up, so that two starts do not load at the same time.
  auto loading = co_await s.model_loading_lock.lock();
  auto plan = plan_start(s);
  if (!plan) co_return std::unexpected(std::move(plan.error()));
  // Done before the mode lock is taken, so that a stop can go ahead during a long load.
  if (plan->streaming) {
    auto loaded = co_await load_streaming_model(*app, s, *plan);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  }

  // Tried first, so that a replay that began during the load is refused below and not waited for.
  // Any other holder is waited for.
  std::optional<core::AsyncMutex::Guard> mode = s.mode_lock.try_lock();
  if (!mode) {
    if (replay_running()) co_return std::unexpected(std::string(kDictationRefusedByReplay));
    mode.emplace(co_await s.mode_lock.lock());
  }
  // Asked after the load and under the mode lock, because another start may have finished in the
  // meantime. A session already running is answered with the same text as a new one.
  auto running = session_running(s, plan->streaming);
  if (!running) co_return std::unexpected(std::move(running.error()));
  if (*running) co_return std::string(kRecordingStarted);
  auto audio = read_audio_choice(s);
  if (!audio) co_return std::unexpected(std::move(audio.error()));
  VadSetup vad;
  RecorderStart start{app, state, *plan, *audio, app->state().try_get<platform::Keyboard>(), vad};
  // A plain call, not a coroutine: it holds the recorder's lock, which must not be carried over a
  // suspension.
  core::TextResult<std::string> result = start.run();
  co_return result;
}

// Silences the source first and then works along the audio's path: recorder, session thread,
// stream. While a meeting is active the recorder and the thread are left running, and only the
// dictation stream is ended.
core::Task<core::TextResult<records::RecordingResult>> stop_recording(std::shared_ptr<shell::Shell> app) {
  auto state = app->state().try_get<AppState>();
  if (!state) co_return std::unexpected(std::string(kNoState));
  AppState& s = *state;
  // A replay holds the mode lock to its end, but it shares nothing with a dictation session:
  // the stop goes on without the lock rather than leave the microphone running for the
  // replay's length. No dictation start can run meanwhile (it is refused during a replay).
  std::optional<core::AsyncMutex::Guard> mode = s.mode_lock.try_lock();
  if (!mode && !replay_running()) mode.emplace(co_await s.mode_lock.lock());

  bool streaming = false;
  {
    auto flag = core::lock_or_text(s.is_streaming);
    if (!flag) co_return std::unexpected(std::move(flag.error()));
    streaming = *flag.value();
  }
  auto meeting_read = read(s.meeting_mode_active);
  if (!meeting_read) co_return std::unexpected(meeting_read.error());
  const bool meeting = *meeting_read;
  // The recorder stops before the thread is joined, so that no new audio arrives while the thread
  // finishes.
  if (!meeting) {
    std::optional<std::string> failed;
    co_await core::blocking([&] { failed = stop_recorder(s); });
    if (failed) co_return std::unexpected(std::move(*failed));
  }
  // Without a streaming model there was only the recorder: no thread, no stream and no text to
  // return.
  if (!streaming) co_return records::RecordingResult{};

  // A meeting's diarizer is the meeting's, and a replay's the replay's: only a diarizer
  // left without either is stopped.
  if (!meeting && !replay_running()) {
    std::shared_ptr<diarization::DiarizationStream> diarizer;
    {
      auto slot = core::lock_or_text(s.diarizer);
      if (!slot) co_return std::unexpected(std::move(slot.error()));
      // Taken out under the lock and stopped after its release, so a slow stop does not block
      // others who need the slot.
      diarizer = std::exchange(*slot.value(), nullptr);
    }
    if (diarizer) co_await core::blocking([&] { diarizer->stop(); });
  }

  co_await ensure_toast_window(app);
  show_toast(*app, "loading", "Closing microphone...");
  show_toast(*app, "loading", "Stopping transcriber...");

  std::vector<std::string> paths;
  if (meeting) {
    dictation_info("[Dictation] Meeting still active \u2014 leaving UTS thread running for the meeting");
  } else {
    // The thread ends before the stream is flushed below; otherwise both could use the recognizer
    // and the segment text at the same time.
    auto joined = co_await join_session_thread(s);
    if (!joined) co_return std::unexpected(std::move(joined.error()));
    paths = std::move(*joined);
  }

  // The listening phase belongs to the session that heard its trigger: a "stop dictation"
  // said in ordinary dictation must not leave the next session typing nothing.
  if (!meeting) end_always_on_phase(s, *app);

  // Follows the join, so the flush returns only words the session thread has not already handled.
  auto flushed = flush_dictation_stream(s);
  if (!flushed) co_return std::unexpected(std::move(flushed.error()));
  if (auto typed = type_final_correction(*app, s, *flushed); !typed) co_return std::unexpected(std::move(typed.error()));

  show_toast(*app, "stopped", "Stopped");
  // The text holds just the last words, not the whole session; always_on_off joins them to the
  // session's text itself.
  co_return records::RecordingResult{std::move(*flushed), std::move(paths)};
}

bool is_recording(shell::Shell& app) {
  auto state = app.state().try_get<AppState>();
  if (!state) return false;
  // Waits while a start holds the recorder, so the answer is given after the microphone has opened
  // or failed.
  auto recorder = core::lock_or_recover(state->recorder);
  return *recorder && (*recorder)->is_capturing();
}

// A message means the dictation must end; nullopt means the change leaves it running.
std::optional<std::string> capture_loss_message(const audio::MicrophoneEvent& change) {
  switch (change.change) {
    case audio::MicrophoneChange::Lost: return "The microphone stopped working (" + change.detail + "). Dictation has stopped.";
    case audio::MicrophoneChange::Suspended: return std::string(kDictationMicrophoneSuspended);
    default: return std::nullopt;
  }
}

// Ends the dictation through the same switch that would have turned it off by hand, so that its
// text is handled as after an ordinary stop. Failures of that stop are ignored, and the warning is
// shown in any case.
core::Task<void> end_dictation_after_capture_loss(std::shared_ptr<shell::Shell> app, std::string message) {
  auto state = app->state().try_get<AppState>();
  if (!state) co_return;
  (void)app->emit_all(events::kDictationError, "{\"message\":" + core::json_string(message) + "}");
  // Both values are read before anything is stopped, because the switches below change them.
  const bool always_on = *core::lock_or_recover(state->always_on_state) != AlwaysOnState::Disabled;
  const bool typing = *core::lock_or_recover(state->typing_active);
  if (always_on) {
    // The phase is not Disabled, so the toggle takes its off path, which also stores what was said
    // so far in the history.
    auto off = toggle_always_on_dictation(app);
    (void)co_await std::move(off);
  } else if (typing && app->state().try_get<RecordingModes>()) {
    auto off = toggle_dictation_logic(app);
    (void)co_await std::move(off);
  } else {
    auto stopped = stop_recording(app);
    (void)co_await std::move(stopped);
    // stop_recording leaves the typing flag alone, so it is lowered here and the pages are told,
    // as the switches do on their own paths.
    if (typing) {
      *core::lock_or_recover(state->typing_active) = false;
      (void)app->emit_all(events::kTypingToggled, "false");
      (void)app->emit_all(events::kDictationToggle, "false");
    }
  }
  // Not the start's "error" toast: this dictation did start.
  co_await ensure_toast_window(app);
  show_toast(*app, "warning", message);
}

std::string get_always_on_state(AppState& state) {
  // Goes by the enum's numbers: 0 is disabled, 1 listening, and the rest dictating. A change in
  // the order of the enumerators would change the answers.
  const auto value = static_cast<std::uint8_t>(*core::lock_or_recover(state.always_on_state));
  if (value == 0) return "disabled";
  if (value == 1) return "listening";
  return "dictating";
}

core::TextResult<std::string> process_audio_chunk(AppState& s) {
  {
    auto streaming = core::lock_or_text(s.is_streaming);
    if (!streaming) return std::unexpected(std::move(streaming.error()));
    if (!*streaming.value()) return std::string();
  }
  {
    auto thread = core::lock_or_text(s.processing_thread);
    if (!thread) return std::unexpected(std::move(thread.error()));
    // While a session thread is stored, the samples are left to it; taking them here would tear
    // gaps in its audio.
    if (thread.value()->has_value()) return std::string();
  }
  // The recorder is locked before the pool, in the same order as a start; the reverse order could
  // leave the two waiting for each other.
  auto recorder = core::lock_or_text(s.recorder);
  if (!recorder) return std::unexpected(std::move(recorder.error()));
  if (!*recorder.value()) return std::string();
  const std::uint32_t rate = (*recorder.value())->sample_rate();
  std::vector<float> samples = (*recorder.value())->take_samples();
  if (samples.empty()) return std::string();
  auto pool = core::lock_or_text(s.pool);
  if (!pool) return std::unexpected(std::move(pool.error()));
  auto* stream = pool.value()->get_stream_mut(std::string(kDictationStream));
  if (stream == nullptr || !stream->recognizer) return std::string();
  auto accepted = stream->recognizer->accept_waveform(rate, samples);
  // Audio the recognizer does not accept gives empty text, not an error.
  if (!accepted) return std::string();
  std::string text;
  // A finished text wins over the words still in progress, which are asked for only when there is
  // none.
  if (accepted->final_text) {
    text = *accepted->final_text;
  } else if (auto current = stream->recognizer->current_text()) {
    text = std::move(*current);
  }
  // Events follow the text after a blank: "hello" with events "x" gives "hello x", and without
  // text the events stand alone.
  if (!accepted->events.empty()) {
    if (!text.empty()) text += ' ';
    text += accepted->events;
  }
  return text;
}

namespace {

// Stores the always-on session's text as a dictation item (on the blocking pool: it writes
// history.json).
void save_always_on_history(AppState& s, shell::Shell& app, const std::string& text,
                            const std::vector<std::string>& audio_paths) {
  // Both outcomes are only logged, so a failed save does not stop the mode from being switched
  // off.
  const auto report = [&](const state::NewItemResult& saved) {
    if (saved) core::log_info(kDictationTarget, "[ALWAYS-ON] Saved to history ({} chars)", detail::char_count(text));
    else core::log_error(kDictationTarget, "[ALWAYS-ON] Failed to save history: {}", saved.error().text);
  };
  (void)state::store_new_item(*s.history_store, records::dictation_item(text, audio_paths),
                              {.report = report, .pages = &app});
}

core::TextResult<> set_always_on_enabled(AppState& s, bool on) {
  {
    // The lock's block ends before the preferences are saved. The result of saving is ignored: the
    // switch holds for this run even if it could not be stored.
    auto general = core::lock_or_text(s.prefs_general);
    if (!general) return std::unexpected(std::move(general.error()));
    general.value()->always_on_enabled = on;
  }
  (void)state::persist_preferences(s.preferences());
  return {};
}

core::Task<core::TextResult<>> always_on_on(std::shared_ptr<shell::Shell> app, AppState& s) {
  // Phase, start time and typing flag are set before the recording starts, so the session's first
  // text already meets the Listening phase and is searched for a trigger.
  dictation_info("[ALWAYS-ON] Enabling always-on mode (Listening state)");
  {
    auto phase = core::lock_or_text(s.always_on_state);
    if (!phase) co_return std::unexpected(std::move(phase.error()));
    *phase.value() = AlwaysOnState::Listening;
  }
  {
    auto start = core::lock_or_text(s.always_on_listen_start);
    if (!start) co_return std::unexpected(std::move(start.error()));
    *start.value() = core::clock().now();
  }
  (void)app->emit_all(events::kAlwaysOnStateChanged, "\"listening\"");
  {
    auto typing = core::lock_or_text(s.typing_active);
    if (!typing) co_return std::unexpected(std::move(typing.error()));
    *typing.value() = true;
  }
  (void)app->emit_all(events::kTypingToggled, "true");
  (void)app->emit_all(events::kDictationToggle, "true");

  auto started = co_await start_recording(app);
  // Takes back the three values set above and tells the pages, so that the next toggle switches on
  // again. The stored preference needs no undoing, as it is written only after a successful start.
  if (!started) {
    core::log_error(kDictationTarget, "[ALWAYS-ON] Failed to start recording: {}", started.error());
    *core::lock_or_recover(s.always_on_state) = AlwaysOnState::Disabled;
    *core::lock_or_recover(s.always_on_listen_start) = std::nullopt;
    *core::lock_or_recover(s.typing_active) = false;
    (void)app->emit_all(events::kAlwaysOnStateChanged, "\"disabled\"");
    (void)app->emit_all(events::kTypingToggled, "false");
    (void)app->emit_all(events::kDictationToggle, "false");
    co_return std::unexpected(std::move(started.error()));
  }
  core::log_info(kDictationTarget, "[ALWAYS-ON] Recording started: {}", *started);
  co_await ensure_toast_window(app);
  const std::string wake_words = core::lock_or_recover(s.prefs_general)->wake_words;
  show_toast(*app, "listening", always_on_started_text(wake_words));
  co_return set_always_on_enabled(s, true);
}

core::Task<core::TextResult<>> always_on_off(std::shared_ptr<shell::Shell> app, AppState& s) {
  // Sets the phase to Disabled before stopping, so end_always_on_phase inside stop_recording finds
  // nothing to change and the pages hear of it once.
  dictation_info("[ALWAYS-ON] Disabling always-on mode");
  {
    auto phase = core::lock_or_text(s.always_on_state);
    if (!phase) co_return std::unexpected(std::move(phase.error()));
    *phase.value() = AlwaysOnState::Disabled;
  }
  {
    auto start = core::lock_or_text(s.always_on_listen_start);
    if (!start) co_return std::unexpected(std::move(start.error()));
    *start.value() = std::nullopt;
  }
  {
    // Raised before the stop begins, so the session thread can already wind down while the
    // recorder is being closed.
    auto stop = core::lock_or_text(s.stop_processing);
    if (!stop) co_return std::unexpected(std::move(stop.error()));
    *stop.value() = true;
  }
  (void)app->emit_all(events::kAlwaysOnStateChanged, "\"disabled\"");

  auto stopped = co_await stop_recording(app);
  std::optional<std::string> stop_error;
  // The failure is kept for the end: the typing flag, the pages and the preference must still be
  // brought to the off state.
  if (!stopped) {
    core::log_error(kDictationTarget, "[ALWAYS-ON] stop_recording failed: {}", stopped.error());
    stop_error = stopped.error();
  } else {
    dictation_info("[ALWAYS-ON] Recording stopped");
    std::string session;
    {
      auto text = core::lock_or_text(s.dictation_session_text);
      if (!text) co_return std::unexpected(std::move(text.error()));
      // A copy, so that the slot is not locked while the history is written.
      session = *text.value();
    }
    const std::string_view final_text = core::utf8_trim(stopped->text);
    if (!final_text.empty()) {
      // The separator is worked out from the session's text as it stood before the last words are
      // added.
      session += session_separator(session, final_text);
      session += final_text;
    }
    const std::string stored(core::utf8_trim(session));
    // A session in which nothing was said leaves no history item.
    if (!stored.empty()) {
      const auto& audio = stopped->audio_paths;
      co_await core::blocking([&] { save_always_on_history(s, *app, stored, audio); });
    }
    {
      auto text = core::lock_or_text(s.dictation_session_text);
      if (!text) co_return std::unexpected(std::move(text.error()));
      // Emptied only after the text has been stored.
      text.value()->clear();
    }
  }
  {
    auto typing = core::lock_or_text(s.typing_active);
    if (!typing) co_return std::unexpected(std::move(typing.error()));
    *typing.value() = false;
  }
  (void)app->emit_all(events::kTypingToggled, "false");
  (void)app->emit_all(events::kDictationToggle, "false");
  show_toast(*app, "stopped");
  if (auto saved = set_always_on_enabled(s, false); !saved) co_return saved;
  // A stop that failed is the switch's failure too, though the mode is off now.
  if (stop_error) co_return std::unexpected(std::move(*stop_error));
  co_return core::TextResult<>{};
}

}  // namespace

// Listening and Dictating both count as on, so a toggle in either phase switches the mode off.
core::Task<core::TextResult<>> toggle_always_on_dictation(std::shared_ptr<shell::Shell> app) {
  auto state = app->state().try_get<AppState>();
  if (!state) co_return std::unexpected(std::string(kNoState));
  dictation_info("[ALWAYS-ON] toggle_always_on_dictation triggered");
  AlwaysOnState phase = AlwaysOnState::Disabled;
  {
    auto current = core::lock_or_text(state->always_on_state);
    if (!current) co_return std::unexpected(std::move(current.error()));
    // Copied out so that the lock is released before the coroutine suspends in the switch, which
    // locks the same slot again.
    phase = *current.value();
  }
  if (phase == AlwaysOnState::Disabled) {
    auto on = always_on_on(app, *state);
    co_return co_await std::move(on);
  }
  auto off = always_on_off(app, *state);
  co_return co_await std::move(off);
}

}  // namespace kelvra::live
