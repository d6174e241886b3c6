#pragma once
// The speech-model command bodies that work on the models folder: the installed-model list
// for the pages and the deletion of an installed model.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/events.hpp"
#include "core/slot.hpp"
#include "models/registry.hpp"
#include "recognizers/model_info.hpp"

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
std::expected<void, std::string> delete_model(std::string_view id, core::Slot<std::optional<std::string>>& current_model,
                                              core::EventSink& events);

}  // namespace kelvra::commands
