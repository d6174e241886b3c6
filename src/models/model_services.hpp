#pragma once
// What the start-up and the live modes need of the speech-model registry: the migration of
// model folders of older releases, the one-time removal of superseded models and lookups in
// the installed-model registry. Blocking file work. The switch of the active model, which
// works on the application state above this library, is live/model_switch.hpp.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "recognizers/model_info.hpp"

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
};

// The installed-model registry of models/asr. A language code stored as the active model
// resolves to a streaming model of that language: only those load for live recognition.

class InstalledModels final : public ModelServices {
 public:
  void migrate_legacy_models() override;
  ModelCleanupResult cleanup_non_canonical_models() override;
  std::optional<recognizers::ModelInfo> get_model_by_id(std::string_view id) override;
  std::optional<recognizers::ModelInfo> find_model_for_language(std::string_view language) override;
  bool is_downloaded(const recognizers::ModelInfo& model) override;
};

}  // namespace kelvra::models
