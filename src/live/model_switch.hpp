#pragma once
// The switch of the active speech model (select_model), which stops and restarts the live
// modes around it, and the reload of the stand-alone transcriber; with the checks and the
// download slot that the model commands installing models share.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/events.hpp"
#include "core/tasks.hpp"
#include "models/model_download.hpp"

namespace kelvra::app_state {
class AppState;
}
namespace kelvra::models {
class ModelServices;
}
namespace kelvra::shell {
class Shell;
}

namespace kelvra::live {

inline constexpr std::string_view kSelectSucceeded = "Model loaded and transcription restarted if needed";
inline constexpr std::string_view kTranscriberLoaded = "Transcriber loaded";
inline constexpr std::string_view kModelNotFound = "Model not found";
inline constexpr std::string_view kOfflineOnly =
    "The selected model is for offline use only and cannot be loaded for dictation.";
inline constexpr std::string_view kTypeNotSupported = "Model type not supported for streaming";
inline constexpr std::string_view kLoadedNotInPool = "Model loaded but not found in pool";
inline constexpr std::string_view kNotInPoolAfterLoading = "Model not found in pool after loading";
inline constexpr std::string_view kNoModelConfigured = "No model configured";

// What the model operations work with: the application state, where events go, the
// installed-model registry, and how the live transcription service starts again after a
// switch stopped it.
struct ModelContext {
  std::shared_ptr<app_state::AppState> state;
  std::shared_ptr<core::EventSink> events;
  std::shared_ptr<models::ModelServices> registry;
  std::function<core::Task<core::TextResult<>>()> start_service;
};

// The program's context: the state and registry the shell holds (the registry of models/asr
// when it holds none), its events, start_uts. Nothing when the application state is not
// registered.
std::optional<ModelContext> model_context(const std::shared_ptr<shell::Shell>& app);

// The full switch: refused while a meeting, subtitles or dictation runs; a missing model is
// downloaded first; the model is loaded (or reused) in the pool and becomes the current one
// and the active one in settings.json; the live service is restarted when it had to stop.
// Every outcome after the "loading" state ends with a state that is no longer loading.
core::Task<core::TextResult<std::string>> select_model(ModelContext ctx, std::string id);
// The full switch in the program's context, for callers that only need it done (the job
// runner, the start-up's load of the configured model, the locale's reselect). Errors: "the
// window shell is gone", "the application state is not registered", or the switch's.
core::Task<core::TextResult<>> switch_speech_model(std::weak_ptr<shell::Shell> app, std::string id);
// Rebuilds the stand-alone transcriber and the model slots for an installed model, without
// touching the live modes, downloads or the settings file.
core::Task<core::TextResult<std::string>> load_transcriber_only(ModelContext ctx, std::string id);
// The model in use (or the active one of the preferences), reloaded.
core::Task<core::TextResult<std::string>> reload_main_transcriber(ModelContext ctx);

// Refused while a meeting, subtitles or dictation runs: "Cannot switch model while a meeting
// is active. Stop it first to save your recording." (or the lock's text).
core::TextResult<> refuse_while_recording(app_state::AppState& state);
// Takes the running speech-model download's handle out of its slot and aborts it.
core::TextResult<> abort_running_download(app_state::AppState& state);
// The speech-model download as a task of its own whose abort handle the state keeps (so that
// a cancel, or a newer selection, stops it), joined. Error: the slot lock's text, with the
// download aborted.
core::Task<core::TextResult<core::JoinResult<core::TextResult<>>>> run_model_download(
    app_state::AppState& state, std::shared_ptr<core::EventSink> events, models::ModelFileDownload download);

}  // namespace kelvra::live
