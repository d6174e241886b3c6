/*
 * Answers model lookups from a single model given at construction: by id only on an exact match,
 * for a language in every case. Migration and cleanup do nothing.
 */
#pragma once
// Model services that know one installed model, for tests of what looks models up.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "models/model_services.hpp"

namespace kelvra::testing {

class OneModel final : public models::ModelServices {
 public:
  explicit OneModel(recognizers::ModelInfo m) : model_(std::move(m)) {}
  void migrate_legacy_models() override {}
  models::ModelCleanupResult cleanup_non_canonical_models() override { return {}; }
  std::optional<recognizers::ModelInfo> get_model_by_id(std::string_view id) override {
    return id == model_.id ? std::optional(model_) : std::nullopt;
  }
  // The language is ignored, so this never shows a caller the case of no model.
  std::optional<recognizers::ModelInfo> find_model_for_language(std::string_view) override { return model_; }
  bool is_downloaded(const recognizers::ModelInfo&) override { return true; }

 private:
  recognizers::ModelInfo model_;
};

}  // namespace kelvra::testing
