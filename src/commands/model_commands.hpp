#pragma once
// The page commands of model selection, downloads, updates, the vendor's lists and offline
// inference, in the dispatcher's form for asynchronous commands: each reads its arguments,
// runs the body and answers through the invocation's resolver exactly once. Also the model
// services the start-up uses, whose selection is the full switch.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app_state/app_state.hpp"
#include "core/tasks.hpp"
#include "models/model_services.hpp"
#include "window-shell/command_bridge.hpp"

namespace kelvra::shell {
class Shell;
}

namespace kelvra::commands {

using AsyncCommand = core::Task<void>(std::shared_ptr<shell::Shell>, shell::Invocation, nlohmann::json);

AsyncCommand select_model_command;
AsyncCommand reload_main_transcriber_command;
AsyncCommand select_tolva_model_command;
AsyncCommand apply_model_update_command;
AsyncCommand check_model_updates_command;
AsyncCommand fetch_tolva_languages_command;
AsyncCommand fetch_tolva_models_command;
AsyncCommand download_offline_model_command;
AsyncCommand download_diarization_model_command;
AsyncCommand install_diarization_model_command;
AsyncCommand get_diarization_model_status_command;
AsyncCommand pick_wav_file_command;
AsyncCommand pick_audio_file_command;
AsyncCommand pick_model_file_command;
AsyncCommand pick_silero_file_command;
AsyncCommand probe_offline_models_command;
AsyncCommand load_offline_model_command;
AsyncCommand transcribe_wav_offline_command;

// The installed-model registry of models/asr whose selection is select_model with the
// program's context.
class ProgramModels final : public models::ModelServices {
 public:
  void migrate_legacy_models() override { registry_.migrate_legacy_models(); }
  models::ModelCleanupResult cleanup_non_canonical_models() override { return registry_.cleanup_non_canonical_models(); }
  std::optional<recognizers::ModelInfo> get_model_by_id(std::string_view id) override {
    return registry_.get_model_by_id(id);
  }
  std::optional<recognizers::ModelInfo> find_model_for_language(std::string_view language) override {
    return registry_.find_model_for_language(language);
  }
  bool is_downloaded(const recognizers::ModelInfo& model) override { return registry_.is_downloaded(model); }
  core::Task<std::expected<void, std::string>> select_model(std::shared_ptr<shell::Shell> app, std::string id) override;

 private:
  models::InstalledModels registry_;
};

}  // namespace kelvra::commands
