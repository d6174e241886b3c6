#include "commands/model.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/log.hpp"
#include "models/maintenance.hpp"
#include "models/model_id.hpp"
#include "models/registry.hpp"
#include "paths/file_tree.hpp"
#include "platform/path_text.hpp"
#include "state/model_debug_log.hpp"

namespace kelvra::commands {
namespace fs = std::filesystem;

std::vector<recognizers::ModelInfo> get_models() {
  std::vector<recognizers::ModelInfo> list = models::list_models();
  core::log_info(kModelTarget, "DEBUG: Returning {} models", list.size());
  for (const auto& m : list) core::log_info(kModelTarget, "  - {} ({})", m.name, m.id);
  return list;
}

std::expected<void, std::string> delete_model(std::string_view id, core::Slot<std::optional<std::string>>& current_model,
                                              core::EventSink& events) {
  state::append_model_log(state::kModelTagInfo, fmt::format("Request to delete model: {}", id));
  {
    auto loaded = core::lock_or_err(current_model);
    if (!loaded) return std::unexpected(core::app_error_to_string(std::move(loaded.error())));
    if (**loaded && ***loaded == id) return std::unexpected(std::string(kDeleteActiveModel));
  }
  // Only an id that names a plain file of models/asr is looked up at all.
  const std::optional<std::string> stem = models::stem_of_model_id(id);
  std::optional<recognizers::ModelInfo> model;
  if (stem) model = models::get_model_by_id(id);
  if (!model) return std::unexpected(std::string(models::kModelConfigNotFound));
  const fs::path path = recognizers::final_model_path(*model);
  const fs::path asr = models::asr_dir();
  if (!models::is_direct_child(asr, path)) return std::unexpected(std::string(models::kModelConfigNotFound));
  std::error_code ec;
  if (!fs::exists(path, ec) || ec) return std::unexpected(std::string(kModelFileNotFound));
  if (auto removed = paths::remove_path(path); !removed) return std::unexpected(removed.error().display());
  // The metadata goes with the model: left behind, it would still be offered updates.
  std::error_code ignored;
  fs::remove(asr / platform::path_from_bytes(*stem + ".meta.json"), ignored);
  state::append_model_log(state::kModelTagInfo, fmt::format("Deleted model files at {}", platform::path_bytes(path)));
  (void)events.emit_all("models-updated", "null");
  return {};
}

}  // namespace kelvra::commands
