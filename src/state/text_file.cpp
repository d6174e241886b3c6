/*
 * Reads a whole file into memory and reports a failure at any step as an IoError, checking for a
 * folder before opening and for valid UTF-8 last.
 */
#include "state/text_file.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "core/utf8.hpp"

namespace kelvra::state {

namespace fs = std::filesystem;

std::expected<std::string, core::IoError> read_text_file(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec) return std::unexpected(core::IoError::from_error_code(ec));
  if (fs::is_directory(status)) return std::unexpected(core::IoError::from_errno(EISDIR));
  // Cleared first because opening a stream need not set errno: a value left by an earlier call
  // would be reported as the cause. If it stays zero, EIO stands in.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(core::IoError::from_errno(errno != 0 ? errno : EIO));
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::unexpected(core::IoError::from_errno(EIO));
  if (!core::is_valid_utf8(text)) {
    return std::unexpected(core::IoError::custom(core::IoErrorKind::InvalidData, "stream did not contain valid UTF-8"));
  }
  return text;
}

}  // namespace kelvra::state
