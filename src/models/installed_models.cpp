// The start-up's and the live modes' view of the installed-model registry.
#include "models/maintenance.hpp"
#include "models/model_services.hpp"
#include "models/registry.hpp"

namespace kelvra::models {

// The full qualification reaches the free function; the bare name would find this method and
// recurse without end.
void InstalledModels::migrate_legacy_models() { ::kelvra::models::migrate_legacy_models(); }

ModelCleanupResult InstalledModels::cleanup_non_canonical_models() {
  CleanupResult cleaned = ::kelvra::models::cleanup_non_canonical_models();
  ModelCleanupResult out;
  out.deleted_ids = std::move(cleaned.deleted_ids);
  // Just the ids are kept of the remaining models, moved out of a local result that ends with this
  // call.
  for (auto& m : cleaned.remaining_streaming) out.remaining_streaming_ids.push_back(std::move(m.id));
  return out;
}

std::optional<recognizers::ModelInfo> InstalledModels::get_model_by_id(std::string_view id) {
  return ::kelvra::models::get_model_by_id(id);
}

std::optional<recognizers::ModelInfo> InstalledModels::find_model_for_language(std::string_view language) {
  // No qualification is needed here, because the free function's name differs from the method's.
  return find_streaming_model_for_language(language);
}

bool InstalledModels::is_downloaded(const recognizers::ModelInfo& model) { return ::kelvra::models::is_downloaded(model); }

}  // namespace kelvra::models
