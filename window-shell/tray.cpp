/*
 * Checks image bytes for the PNG signature before any decoding.
 */
#include "window-shell/tray.hpp"

#include <algorithm>
#include <array>

namespace kelvra::shell {

bool looks_like_png(const std::vector<std::uint8_t>& bytes) {
  static constexpr std::array<std::uint8_t, 8> signature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // The size test comes first, keeping std::equal within the bytes; a bare signature fails.
  return bytes.size() > signature.size() && std::equal(signature.begin(), signature.end(), bytes.begin());
}

}  // namespace kelvra::shell
