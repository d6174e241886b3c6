#pragma once
// Loads the speech model the preferences name: by its id, or (as the onboarding and older
// files store it) by a language code, which finds that language's built-in model. A model
// that is named but not on disk is reported in a dialog; nothing named loads nothing. The
// lookups go through `models`; the load is the full switch (live::switch_speech_model).

#include <memory>

#include "core/tasks.hpp"
#include "models/model_services.hpp"
#include "window-shell/shell.hpp"

namespace kelvra::commands {

core::Task<void> load_configured_model(std::shared_ptr<shell::Shell> app, std::shared_ptr<models::ModelServices> models);

}  // namespace kelvra::commands
