#include "integrations/nuvrel.hpp"

#include <system_error>

#include "core/log.hpp"
#include "paths/app_paths.hpp"
#include "platform/path_text.hpp"

namespace kelvra::integrations {

std::optional<std::filesystem::path> detect_nuvrel_directory() {
  // The softphone keeps its folder under APPDATA only: without the variable there is no
  // candidate, and nothing to report.
  const auto roaming = paths::app_data_variable();
  if (!roaming) return std::nullopt;
  const std::filesystem::path candidate = *roaming / kNuvrelFolderName;
  std::error_code ec;
  if (std::filesystem::is_directory(candidate, ec)) {
    core::log_info(kNuvrelTarget, "[Nuvrel Detection] Found Nuvrel directory at: {}", platform::path_bytes(candidate));
    return candidate;
  }
  core::log_info(kNuvrelTarget, "[Nuvrel Detection] Nuvrel directory not found at: {}", platform::path_bytes(candidate));
  return std::nullopt;
}

}  // namespace kelvra::integrations
