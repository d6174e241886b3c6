#pragma once
// What the start-up needs of the speech-model registry and selection: the migration of model
// folders of older releases, the one-time removal of superseded models, lookups in the
// installed-model registry and the selection (load) of a model. Blocking file work, except
// the selection, which is a task.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/tasks.hpp"
#include "recognizers/model_info.hpp"

namespace kelvra::shell {
class Shell;
}

namespace kelvra::models {

struct ModelCleanupResult {
  std::vector<std::string> deleted_ids;
  std::vector<std::string> remaining_streaming_ids;  // in the registry's order
};

class ModelServices {
 public:
  virtual ~ModelServices() = default;
  // Moves models and model assets left in older places below the models folder; never fails.
  virtual void migrate_legacy_models() = 0;
  // Deletes model files that are not in canonical form and orphan metadata; never fails.
  virtual ModelCleanupResult cleanup_non_canonical_models() = 0;
  virtual std::optional<recognizers::ModelInfo> get_model_by_id(std::string_view id) = 0;
  // The first installed streaming model whose language equals it, compared in lower case.
  virtual std::optional<recognizers::ModelInfo> find_model_for_language(std::string_view language) = 0;
  // Whether the model's final file or folder exists.
  virtual bool is_downloaded(const recognizers::ModelInfo& model) = 0;
  // Loads the model, makes it the current one and stores its id as the active model.
  virtual core::Task<std::expected<void, std::string>> select_model(std::shared_ptr<shell::Shell> app,
                                                                    std::string id) = 0;
};

// The installed-model registry of models/asr. A language code stored as the active model
// resolves to a streaming model of that language: only those load for live recognition.
// Its selection declines: the switch works on the application state, above this library,
// and the program's services (commands::ProgramModels) put it in place.
inline constexpr std::string_view kSelectionNotAvailable = "Model selection is not available yet";

class InstalledModels final : public ModelServices {
 public:
  void migrate_legacy_models() override;
  ModelCleanupResult cleanup_non_canonical_models() override;
  std::optional<recognizers::ModelInfo> get_model_by_id(std::string_view id) override;
  std::optional<recognizers::ModelInfo> find_model_for_language(std::string_view language) override;
  bool is_downloaded(const recognizers::ModelInfo& model) override;
  core::Task<std::expected<void, std::string>> select_model(std::shared_ptr<shell::Shell> app, std::string id) override;
};

}  // namespace kelvra::models
