/*
 * Converts between paths and UTF-8 bytes; going through char8_t strings keeps the active code page
 * out of it.
 */
#include "platform/path_text.hpp"

namespace kelvra::platform {

std::string path_bytes(const std::filesystem::path& p) {
  const std::u8string text = p.u8string();
  return std::string(text.begin(), text.end());
}

std::filesystem::path path_from_bytes(std::string_view bytes) {
  return std::filesystem::path(std::u8string(bytes.begin(), bytes.end()));
}

}  // namespace kelvra::platform
