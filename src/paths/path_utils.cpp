/*
 * Filters text down to a fixed set of bytes and sets the working directory, returning failure as a
 * value.
 */
#include "paths/path_utils.hpp"

#include <system_error>

namespace kelvra::paths {

// "a/b.c" gives "abc"; text without a kept byte gives an empty string.
std::string sanitize_id(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (keep) out.push_back(c);
  }
  return out;
}

std::expected<void, core::IoError> restore_current_dir(std::filesystem::path saved) {
  std::error_code ec;
  std::filesystem::current_path(saved, ec);
  if (ec) return std::unexpected(core::IoError::from_error_code(ec));
  return {};
}

}  // namespace kelvra::paths
