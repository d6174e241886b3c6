/*
 * Builds a model's path on each call and logs it. directory_name must be relative, because joining
 * an absolute path would discard the folders before it.
 */
#include "recognizers/model_info.hpp"

#include "core/log.hpp"
#include "paths/app_paths.hpp"
#include "platform/path_text.hpp"

namespace kelvra::recognizers {

std::filesystem::path final_model_path(const ModelInfo& model) {
  auto path = paths::app_data_dir() / "models" / "asr" / model.directory_name;
  core::log_info("nuvrel_kelvra::models", "DEBUG [models]: Final model path for '{}' = {}", model.id,
                 platform::path_bytes(path));
  return path;
}

}  // namespace kelvra::recognizers
