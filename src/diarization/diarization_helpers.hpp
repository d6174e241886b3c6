#pragma once

// Small helpers several of the diarization sources share (internal to the library): one
// definition each, so that the sources can be compiled together.
#include <bit>
#include <cstdint>
#include <string_view>

namespace kelvra::diarization::detail {

// The total order of 32-bit floats (−NaN < −∞ < … < −0 < +0 < … < +∞ < +NaN) as a key.
inline std::int32_t total_order_key(float v) {
  auto bits = std::bit_cast<std::int32_t>(v);
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

inline std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  const auto first = s.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

}  // namespace kelvra::diarization::detail
