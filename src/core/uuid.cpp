/*
 * Fills 16 random bytes, stamps the version and variant bits, and writes them as hyphenated hex,
 * or returns the random source's error.
 */
#include "core/uuid.hpp"

#include <array>
#include <cstdint>

#include "platform/random.hpp"

namespace kelvra::core {

std::expected<std::string, IoError> new_uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  if (const auto failed = platform::fill_random(b.data(), b.size())) return std::unexpected(IoError::from_error_code(failed));
  // Only the high nibble changes: 0xB7 becomes 0x47, so the third group starts with 4.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // the RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

}  // namespace kelvra::core
