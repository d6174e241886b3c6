#pragma once

// Small helpers several of the diarization sources share (internal to the library): one
// definition each, so that the sources can be compiled together.
#include <bit>
#include <cstdint>

namespace kelvra::diarization::detail {

// The total order of 32-bit floats (−NaN < −∞ < … < −0 < +0 < … < +∞ < +NaN) as a key.
inline std::int32_t total_order_key(float v) {
  auto bits = std::bit_cast<std::int32_t>(v);
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

}  // namespace kelvra::diarization::detail
