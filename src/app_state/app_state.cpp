/*
 * Builds the application's shared state as one record of named slots, atomics and locks, with
 * settings, history and pipelines taken from the caller's sources. create passes the sources to
 * the public constructor, which wraps them in a Loader and delegates to the constructor that fills
 * the members. ToggleGuard, at the end, claims an atomic flag for as long as the guard holds it,
 * so that an operation cannot be entered twice.
 */
#include "app_state/app_state.hpp"

#include "app_state/always_on_state.hpp"
#include "app_state/processing_thread.hpp"
#include "audio/audio_recorder.hpp"
#include "audio/device_monitor.hpp"
#include "audio/dual_audio_capturer.hpp"
#include "audio/recording_service.hpp"
#include "automation/pipeline_store.hpp"
#include "diarization/diarization_stream.hpp"
#include "llm/llm_engine.hpp"
#include "oauth/token_set.hpp"
#include "recognizers/dual_transcriber.hpp"
#include "recognizers/tolva_offline_recognizer.hpp"
#include "recognizers/transcriber.hpp"
#include "recognizers/transcriber_pool.hpp"
#include "recognizers/turn_detector.hpp"
#include "state/history_store.hpp"
#include "state/preferences.hpp"
#include "typing/streaming_typer.hpp"
#include "window-shell/hotkey_manager.hpp"

namespace kelvra::app_state {

// Calls each source at the moment its member is built, so that the files load in the order
// of the record: settings, then history, then pipelines.
struct AppState::Loader {
  AppStateSources sources;
  // Empty until preferences() is first called; keeping the result means the source is asked once
  // for four slots.
  std::optional<state::PreferenceSections> sections;

  // Loads on the first call and returns the same sections afterwards; an empty source gives the
  // defaults. The reference is mutable because each settings slot moves its own section out, so a
  // section must not be read again once its slot is built.
  state::PreferenceSections& preferences() {
    // The settings record behind the sections is not kept; only the sections are.
    if (!sections) sections.emplace(sources.preferences ? sources.preferences() : state::preferences_from_defaults());
    return *sections;
  }
};

// The sections start out empty so that nothing loads before the first settings member is built.
// The temporary Loader lives until the delegated constructor has finished.
AppState::AppState(AppStateSources sources) : AppState(Loader{std::move(sources), std::nullopt}) {}

// C++ initializes members in the order the class declares them, whatever the order of this list.
// Moving the declarations of the settings, history or pipeline slots would therefore change the
// order in which the files load. A missing history or pipeline source gives a default-constructed
// store.
AppState::AppState(Loader&& loader)
    : recorder(core::make_shared_slot<std::shared_ptr<audio::AudioRecorder>>("recorder")),
      typing_active(core::make_shared_slot<bool>("typing_active", false)),
      streaming_typer(core::make_shared_slot<typing::StreamingTyper>("streaming_typer")),
      dictation_session_text(core::make_shared_slot<std::string>("dictation_session_text")),
      dictation_segment_screen(core::make_shared_slot<std::string>("dictation_segment_screen")),
      always_on_state(core::make_shared_slot("always_on_state", live::AlwaysOnState::Disabled)),
      always_on_listen_start(core::make_shared_slot<std::optional<Instant>>("always_on_listen_start")),
      hotkey_manager(core::make_shared_slot<shell::HotkeyManager>("hotkey_manager")),
      mode_lock(),
      processing_thread(core::make_shared_slot<std::optional<live::ProcessingThread>>("processing_thread")),
      stop_processing(core::make_shared_slot<bool>("stop_processing", false)),
      meeting_mode_active(core::make_shared_slot<bool>("meeting_mode_active", false)),
      subtitles_active(false),
      queue_interrupt(std::make_shared<std::atomic<bool>>(false)),
      dual_audio_capturer(core::make_shared_slot<std::shared_ptr<audio::DualAudioCapturer>>("dual_audio_capturer")),
      dual_transcriber(core::make_shared_slot<std::shared_ptr<recognizers::DualTranscriber>>("dual_transcriber")),
      diarizer(core::make_shared_slot<std::shared_ptr<diarization::DiarizationStream>>("diarizer")),
      device_watcher(core::make_shared_slot<std::shared_ptr<audio::DeviceWatcher>>("device_watcher")),
      recording_service(core::make_shared_slot<std::shared_ptr<audio::RecordingService>>("recording_service")),
      subtitle_recordings(core::make_shared_slot<std::vector<std::string>>("subtitle_recordings")),
      model_loading_lock(),
      current_model("current_model"),
      current_model_language(core::make_shared_slot<std::string>("current_model_language", "en")),
      is_streaming("is_streaming", false),
      transcriber(core::make_shared_slot<std::shared_ptr<recognizers::Transcriber>>("transcriber")),
      offline_tolva_recognizer(
          core::make_shared_slot<std::shared_ptr<recognizers::TolvaOfflineRecognizer>>("offline_tolva_recognizer")),
      turn_detector(core::make_shared_slot<std::shared_ptr<recognizers::TurnDetector>>("turn_detector")),
      pool(core::make_shared_slot<recognizers::TranscriberPool>("pool")),
      llm_engine(core::make_shared_slot<std::shared_ptr<llm::LlmEngine>>("llm_engine")),
      llm_loaded_model_id(core::make_shared_slot<std::optional<std::string>>("llm_loaded_model_id")),
      llm_abort_requested(std::make_shared<std::atomic<bool>>(false)),
      llm_last_activity(core::make_shared_slot<std::optional<Instant>>("llm_last_activity")),
      download_abort_handle(core::make_shared_slot<std::optional<AbortHandle>>("download_abort_handle")),
      download_path(core::make_shared_slot<std::optional<std::filesystem::path>>("download_path")),
      llm_download_abort_handle(core::make_shared_slot<std::optional<AbortHandle>>("llm_download_abort_handle")),
      llm_download_path(core::make_shared_slot<std::optional<std::filesystem::path>>("llm_download_path")),
      oauth_session(core::make_shared_slot<std::optional<oauth::TokenSet>>("oauth_session")),
      prefs_vad(core::make_shared_slot("prefs.vad", std::move(loader.preferences().vad))),
      prefs_audio(core::make_shared_slot("prefs.audio", std::move(loader.preferences().audio))),
      prefs_models(core::make_shared_slot("prefs.models", std::move(loader.preferences().models))),
      prefs_general(core::make_shared_slot("prefs.general", std::move(loader.preferences().general))),
      history_store(core::make_shared_slot("history_store", loader.sources.history ? loader.sources.history() : state::HistoryStore{})),
      pipeline_store(core::make_shared_slot("pipeline_store", loader.sources.pipelines ? loader.sources.pipelines() : automation::PipelineStore{})) {}

std::shared_ptr<AppState> AppState::create(AppStateSources sources) {
  return std::make_shared<AppState>(std::move(sources));
}

// Passes on the four slots themselves, not values read from them, and takes no lock here.
state::Preferences AppState::preferences() const {
  return state::Preferences{prefs_vad, prefs_audio, prefs_models, prefs_general};
}

// Tests and sets the flag in one atomic step: of two callers racing on a false flag, one gets a
// guard and the other gets nullopt. A flag that was already true stays true. The guard keeps the
// flag's address, so the flag must outlive it.
std::optional<ToggleGuard> ToggleGuard::try_enter(std::atomic<bool>& flag) {
  bool expected = false;
  if (!flag.compare_exchange_strong(expected, true)) return std::nullopt;
  return ToggleGuard(&flag);
}

// Gives up its own flag before taking over the other's, and leaves the other guard empty so that
// it cannot clear the flag later. Without the self-assignment test, leave() would clear the flag
// and the claim would be lost.
ToggleGuard& ToggleGuard::operator=(ToggleGuard&& other) noexcept {
  if (this != &other) {
    leave();
    flag_ = std::exchange(other.flag_, nullptr);
  }
  return *this;
}

void ToggleGuard::leave() noexcept {
  // The pointer is emptied along with the release, so a second call does nothing. Otherwise it
  // could clear a flag that a newer guard has claimed in the meantime.
  if (flag_) std::exchange(flag_, nullptr)->store(false);
}

}  // namespace kelvra::app_state
