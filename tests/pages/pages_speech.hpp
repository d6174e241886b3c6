// The real speech engine for the page tests of the meeting and file views: its built-in
// English model installed under the temporary data root, known to the program as the current
// model, and (for file transcription) loaded as the transcriber.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "pages_fixture.hpp"
#include "models/model_services.hpp"
#include "recognizers/streaming_recognizer.hpp"
#include "recognizers/transcriber.hpp"
#include "recognizers/transcriber_pool.hpp"
#include "speech-engine/default_model.hpp"
#include "speech_audio.hpp"
#include "support/fake_model_services.hpp"

namespace kelvra::pages_test {

namespace recognizers = kelvra::recognizers;

// The model, installed once per process.
inline const std::expected<recognizers::ModelInfo, std::string>& speech_model() {
  static const auto model = []() -> std::expected<recognizers::ModelInfo, std::string> {
    auto installed = kelvra::speech_engine::install_default_model(kelvra::paths::app_paths().models_dir);
    if (!installed) return std::unexpected(installed.error());
    return recognizers::ModelInfo{"tolva-" + std::string(kelvra::speech_engine::kDefaultModelStem), "English",
                                  kelvra::records::ModelType::StreamingTransducer, "en", "",
                                  installed->filename().string()};
  }();
  return model;
}

// The model as the program's current one: the model services know it and it is selected.
inline ::testing::AssertionResult select_speech_model() {
  const auto& model = speech_model();
  if (!model) return ::testing::AssertionFailure() << "the speech model cannot be installed: " << model.error();
  (void)g_shell->state().try_manage<kelvra::models::ModelServices>(std::make_shared<kelvra::testing::OneModel>(*model));
  auto services = g_shell->state().try_get<kelvra::models::ModelServices>();
  if (!services || !services->get_model_by_id(model->id))
    return ::testing::AssertionFailure() << "the registered model services do not know " << model->id;
  *g_state->current_model.acquire() = model->id;
  return ::testing::AssertionSuccess();
}

// The selected model loaded as the transcriber that file transcription uses.
inline ::testing::AssertionResult load_transcriber() {
  if (auto selected = select_speech_model(); !selected) return selected;
  const auto& model = *speech_model();
  auto loaded = recognizers::load_model_outside_lock(model, kelvra::state::streaming_params_from_prefs(g_state->preferences()));
  if (!loaded) return ::testing::AssertionFailure() << "the speech model does not load: " << loaded.error();
  *g_state->transcriber->acquire() = std::make_shared<recognizers::Transcriber>(
      model, std::make_shared<recognizers::StreamingRecognizer>(loaded->handle, nullptr));
  return ::testing::AssertionSuccess();
}

inline void unload_transcriber() { g_state->transcriber->acquire()->reset(); }

}  // namespace kelvra::pages_test
