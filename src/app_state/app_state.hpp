#pragma once
// The application state: the one record of long-lived objects and flags that the whole core
// shares, its members grouped by owner. Start-up builds it once, member by member in this
// order, and registers it with the window shell's state registry for the whole run.
//
// Nearly every member is a slot of its own, named by its lock name, so that code needing one
// item waits for no other. Take slots through core::lock_or_err / core::lock_or_recover. A
// thread or task that outlives its caller keeps copies of the slot handles it needs, not of
// the whole record. Optional objects are held as std::shared_ptr (null: absent); optional
// texts, paths and instants as std::optional.

#include <atomic>
#include <cstdint>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/slot.hpp"
#include "core/tasks.hpp"

// The members' types are declared here and defined by their subsystems: this header is read
// by every command body, and must not pull every subsystem in with it (nor make a subsystem
// that needs the state depend on all the others).
namespace kelvra::audio {
class AudioRecorder;
class DeviceWatcher;
class DualAudioCapturer;
struct RecordingService;
}  // namespace kelvra::audio
namespace kelvra::recognizers {
class DualTranscriber;
struct TolvaOfflineRecognizer;
struct Transcriber;
class TranscriberPool;
struct TurnDetector;
}  // namespace kelvra::recognizers
namespace kelvra::diarization {
struct DiarizationStream;
}
namespace kelvra::llm {
struct LlmEngine;
}
namespace kelvra::automation {
struct PipelineStore;
}
namespace kelvra::live {
enum class AlwaysOnState : std::uint8_t;
class ProcessingThread;
}  // namespace kelvra::live
namespace kelvra::typing {
struct StreamingTyper;
}
namespace kelvra::records {
struct TokenSet;
}
namespace kelvra::oauth {
using TokenSet = records::TokenSet;
}
namespace kelvra::state {
struct VadPrefs;
struct AudioPrefs;
struct ModelPrefs;
struct GeneralPrefs;
struct PreferenceSections;
struct Preferences;
struct HistoryStore;
}  // namespace kelvra::state

namespace kelvra::shell {
struct HotkeyManager;
}

namespace kelvra::app_state {

using Instant = std::chrono::steady_clock::time_point;

// Stops a running task, whatever the type of its result.
class AbortHandle {
 public:
  template <class T>
  explicit AbortHandle(core::TaskHandle<T> task) : abort_([task = std::move(task)] { task.abort(); }) {}
  void abort() const { abort_(); }

 private:
  std::function<void()> abort_;
};

// What start-up loads while it builds the state, each called once at its place in the order.
// An empty source stands for the built-in defaults.
struct AppStateSources {
  std::function<state::PreferenceSections()> preferences;
  std::function<state::HistoryStore()> history;
  std::function<automation::PipelineStore()> pipelines;
};

class AppState {
 public:
  explicit AppState(AppStateSources sources = {});
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  static std::shared_ptr<AppState> create(AppStateSources sources = {});

  // Handles of the four preference sections (prefs_vad ... prefs_general), for the settings
  // code, which knows the sections and not the whole state.
  state::Preferences preferences() const;

 private:
  struct Loader;
  explicit AppState(Loader&& loader);

 public:
  // ---- Dictation: the microphone recorder, the typing switch and what the typer typed, the
  // session's texts, always-on listening and the global shortcut.
  core::SharedSlot<std::shared_ptr<audio::AudioRecorder>> recorder;
  core::SharedSlot<bool> typing_active;
  core::SharedSlot<typing::StreamingTyper> streaming_typer;
  core::SharedSlot<std::string> dictation_session_text;
  core::SharedSlot<std::string> dictation_segment_screen;
  core::SharedSlot<live::AlwaysOnState> always_on_state;
  core::SharedSlot<std::optional<Instant>> always_on_listen_start;
  core::SharedSlot<shell::HotkeyManager> hotkey_manager;

  // ---- Meeting and the live service: the mode flags, the one processing thread, both sides'
  // capture and recognition, the speakers, the devices and the recording files.
  // The one owner of the processing thread: every start and stop of a live mode (dictation,
  // meeting, subtitles, replay) holds it from its checks until its thread is stored or joined,
  // so two starts never both install a thread. Taken after model_loading_lock when both are.
  core::AsyncMutex mode_lock;
  // The one processing thread of the live modes (the transcription service's or dictation's).
  core::SharedSlot<std::optional<live::ProcessingThread>> processing_thread;
  core::SharedSlot<bool> stop_processing;
  core::SharedSlot<bool> meeting_mode_active;
  std::atomic<bool> subtitles_active;
  // A recording mode asks the job queue to interrupt its running job. Raised and lowered with
  // exchanges; the queue worker takes it with consume_queue_interrupt.
  std::shared_ptr<std::atomic<bool>> queue_interrupt;
  core::SharedSlot<std::shared_ptr<audio::DualAudioCapturer>> dual_audio_capturer;
  core::SharedSlot<std::shared_ptr<recognizers::DualTranscriber>> dual_transcriber;
  core::SharedSlot<std::shared_ptr<diarization::DiarizationStream>> diarizer;
  core::SharedSlot<std::shared_ptr<audio::DeviceWatcher>> device_watcher;
  core::SharedSlot<std::shared_ptr<audio::RecordingService>> recording_service;
  // The files of a subtitles-only service a meeting restarted, named at the subtitles' stop.
  core::SharedSlot<std::vector<std::string>> subtitle_recordings;

  // ---- Models and the pool: the selected speech model, its recognisers and the pool of
  // loaded models and streams.
  // Held while a speech model loads or a recording starts; a task waiting for it yields.
  core::AsyncMutex model_loading_lock;
  core::Slot<std::optional<std::string>> current_model;
  core::SharedSlot<std::string> current_model_language;
  core::Slot<bool> is_streaming;
  core::SharedSlot<std::shared_ptr<recognizers::Transcriber>> transcriber;
  core::SharedSlot<std::shared_ptr<recognizers::TolvaOfflineRecognizer>> offline_tolva_recognizer;
  core::SharedSlot<std::shared_ptr<recognizers::TurnDetector>> turn_detector;
  core::SharedSlot<recognizers::TranscriberPool> pool;

  // ---- The language model.
  core::SharedSlot<std::shared_ptr<llm::LlmEngine>> llm_engine;
  core::SharedSlot<std::optional<std::string>> llm_loaded_model_id;
  std::shared_ptr<std::atomic<bool>> llm_abort_requested;
  core::SharedSlot<std::optional<Instant>> llm_last_activity;

  // ---- Downloads: the speech model's and the language model's, each with its stop.
  core::SharedSlot<std::optional<AbortHandle>> download_abort_handle;
  core::SharedSlot<std::optional<std::filesystem::path>> download_path;
  core::SharedSlot<std::optional<AbortHandle>> llm_download_abort_handle;
  core::SharedSlot<std::optional<std::filesystem::path>> llm_download_path;

  // ---- Sign-in.
  core::SharedSlot<std::optional<oauth::TokenSet>> oauth_session;

  // ---- The user's files, read from the sources while these are built, in this order:
  // the preference sections (settings), the history, the pipelines.
  core::SharedSlot<state::VadPrefs> prefs_vad;
  core::SharedSlot<state::AudioPrefs> prefs_audio;
  core::SharedSlot<state::ModelPrefs> prefs_models;
  core::SharedSlot<state::GeneralPrefs> prefs_general;
  core::SharedSlot<state::HistoryStore> history_store;
  // Taken with a plain lock; its name is not used in errors.
  core::SharedSlot<automation::PipelineStore> pipeline_store;
};

// Reads and clears an interrupt flag in one exchange: a request raised twice before the
// worker looks is consumed once, and the flag is left false.
inline bool consume_queue_interrupt(std::atomic<bool>& flag) { return flag.exchange(false); }

// Process-wide guards that make each toggle single-entry: a toggle that finds its guard set
// does nothing.
inline std::atomic<bool> DICTATION_TOGGLE_IN_PROGRESS{false};
inline std::atomic<bool> MEETING_TOGGLE_IN_PROGRESS{false};
inline std::atomic<bool> SUBTITLES_TOGGLE_IN_PROGRESS{false};

// Holds a toggle guard: entered with one compare-and-swap from false to true, left on
// destruction (or earlier, with leave()).
class ToggleGuard {
 public:
  // Empty when the guard was already set: another run of the toggle is under way.
  [[nodiscard]] static std::optional<ToggleGuard> try_enter(std::atomic<bool>& flag);

  ToggleGuard(ToggleGuard&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
  ToggleGuard& operator=(ToggleGuard&& other) noexcept;
  ToggleGuard(const ToggleGuard&) = delete;
  ToggleGuard& operator=(const ToggleGuard&) = delete;
  ~ToggleGuard() { leave(); }

  void leave() noexcept;

 private:
  explicit ToggleGuard(std::atomic<bool>* flag) : flag_(flag) {}
  std::atomic<bool>* flag_;
};

}  // namespace kelvra::app_state
