#pragma once
// Choosing and fetching speech models: the switch of the active model (select_model), the
// reload of the stand-alone transcriber, the vendor-model selection with its download, the
// offline model and diarization downloads, the update check and its application, the
// vendor's language and model lists, and the cancel of a running download.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/events.hpp"
#include "core/tasks.hpp"
#include "records/model_catalogue.hpp"

namespace kelvra::app_state {
class AppState;
}
namespace kelvra::models {
class ModelServices;
}
namespace kelvra::shell {
class Shell;
}

namespace kelvra::commands {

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
  std::function<core::Task<std::expected<void, std::string>>()> start_service;
};

// The program's context: the state and registry the shell holds, its events, start_uts.
// Nothing when the application state is not registered.
std::optional<ModelContext> model_context(const std::shared_ptr<shell::Shell>& app);

// The full switch: refused while a meeting, subtitles or dictation runs; a missing model is
// downloaded first; the model is loaded (or reused) in the pool and becomes the current one
// and the active one in settings.json; the live service is restarted when it had to stop.
// Every outcome after the "loading" state ends with a state that is no longer loading.
core::Task<std::expected<std::string, std::string>> select_model(ModelContext ctx, std::string id);
// Rebuilds the stand-alone transcriber and the model slots for an installed model, without
// touching the live modes, downloads or the settings file.
core::Task<std::expected<std::string, std::string>> load_transcriber_only(ModelContext ctx, std::string id);
// The model in use (or the active one of the preferences), reloaded.
core::Task<std::expected<std::string, std::string>> reload_main_transcriber(ModelContext ctx);

// Aborts the running speech-model download and removes its files.
std::expected<void, std::string> cancel_download(app_state::AppState& state);

// Installs a vendor model (downloading it when missing or of the wrong size) and selects it
// when it is a streaming model; "models-updated" on success.
core::Task<std::expected<void, std::string>> select_tolva_model(ModelContext ctx, records::TolvaModel model);

// Installs the newer version (models::install_model_update) and moves the active model and the
// offline override over to it; the old version's files go when its id differs.
core::Task<std::expected<void, std::string>> apply_model_update(ModelContext ctx, records::ModelUpdate update);

// The offline counterpart of a model for its language (models/offline_model.hpp), recorded as the
// offline override, with the voice-activity model beside it.
core::Task<std::expected<void, std::string>> download_offline_model(ModelContext ctx, records::TolvaModel model);

// The ONNX Runtime library, then the diarization model.
core::Task<std::expected<void, std::string>> download_diarization_model(std::shared_ptr<core::EventSink> events);

}  // namespace kelvra::commands
