#pragma once
// The speech-model command bodies that work on the models folder: the installed-model list
// for the pages, the deletion of an installed model, the installation of a vendor model, of
// an update and of a model's offline counterpart, the diarization downloads, and the cancel of
// a running speech-model download. The switch of the active model is live/model_switch.hpp.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/events.hpp"
#include "core/slot.hpp"
#include "core/tasks.hpp"
#include "models/diarization_provisioning.hpp"
#include "models/registry.hpp"
#include "recognizers/model_info.hpp"
#include "records/model_catalogue.hpp"
#include "state/preferences.hpp"

namespace kelvra::app_state {
class AppState;
}
namespace kelvra::live {
struct ModelContext;
}

namespace kelvra::commands {

inline constexpr std::string_view kModelTarget = models::kModelCommandsLogTarget;
inline constexpr std::string_view kDeleteActiveModel =
    "Cannot delete the currently active model. Please select another model first.";
inline constexpr std::string_view kModelFileNotFound = "Model file not found";

// The registry as the pages get it, logged ("DEBUG: Returning N models", one line per model).
// Blocking: the caller runs it on the blocking pool.
std::vector<recognizers::ModelInfo> get_models();

// Removes an installed model (its file or folder and its metadata file) unless it is the one
// loaded, then emits "models-updated" (null) to every window. The id is looked up in the
// registry; an id that cannot name a file of models/asr is not installed. Errors: the lock's
// text, kDeleteActiveModel, "Model configuration not found", kModelFileNotFound, the system's
// text of a failed removal.
core::TextResult<> delete_model(std::string_view id, core::Slot<std::optional<std::string>>& current_model,
                                              core::EventSink& events);

// Aborts the running speech-model download and removes its files.
core::TextResult<> cancel_download(app_state::AppState& state);

// Installs a vendor model (downloading it when missing or of the wrong size) and selects it
// when it is a streaming model; "models-updated" on success.
core::Task<core::TextResult<>> select_tolva_model(live::ModelContext ctx, records::TolvaModel model);

// Installs the newer version (models::install_model_update) and moves the active model and the
// offline override over to it; the old version's files go when its id differs.
core::Task<core::TextResult<>> apply_model_update(live::ModelContext ctx, records::ModelUpdate update);

// The offline counterpart of a model for its language (models/offline_model.hpp), recorded as the
// offline override, with the voice-activity model beside it.
core::Task<core::TextResult<>> download_offline_model(live::ModelContext ctx, records::TolvaModel model);

// The ONNX Runtime library, then the diarization model, from where the settings say.
core::Task<core::TextResult<>> download_diarization_model(std::shared_ptr<core::EventSink> events,
                                                                        models::ProvisioningSources sources);
// A model file the user chose, checked and copied into the models folder
// (models::install_diarization_model_file).
core::Task<core::TextResult<>> install_diarization_model(std::shared_ptr<core::EventSink> events,
                                                                       std::filesystem::path chosen,
                                                                       models::ProvisioningSources sources);
// The sources the preferences name.
models::ProvisioningSources diarization_sources(const state::ModelPrefs& prefs);

}  // namespace kelvra::commands
