/*
 * Checks ids before they name files: taking a stem from an id and building a path from a stem both
 * go through the same character check first and answer nothing when it fails.
 */
#include "models/model_id.hpp"

#include "models/registry.hpp"

namespace kelvra::models {
namespace fs = std::filesystem;

bool is_safe_model_stem(std::string_view stem) {
  if (stem.empty() || stem.size() > kMaxStemBytes || stem == "." || stem == "..") return false;
  for (const char c : stem) {
    // Spelled-out ranges ignore the locale, unlike isalnum, and leave out path separators and
    // non-ASCII bytes.
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '_' || c == '-';
    if (!plain) return false;
  }
  return true;
}

std::optional<std::string> stem_of_model_id(std::string_view id) {
  if (!id.starts_with(kIdPrefix)) return std::nullopt;
  const std::string_view stem = id.substr(kIdPrefix.size());
  if (!is_safe_model_stem(stem)) return std::nullopt;
  return std::string(stem);
}

bool is_direct_child(const fs::path& folder, const fs::path& path) {
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return false;
  // "models/asr/../x.data" has the parent "models/asr/..", which normalises to "models/" and so is
  // refused for models/asr.
  return path.parent_path().lexically_normal() == folder.lexically_normal();
}

std::optional<fs::path> model_file_for_stem(std::string_view stem) {
  if (!is_safe_model_stem(stem)) return std::nullopt;
  return asr_dir() / (std::string(stem) + ".data");
}

}  // namespace kelvra::models
