#pragma once
// Sample conversions of decoded audio: mixing down to mono and resampling to 16 kHz.

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"

namespace kelvra::audio {

struct DecodedAudio {
  std::vector<float> samples;  // interleaved by frame when channels > 1
  std::uint32_t channels = 1;
  std::uint32_t sample_rate = 16000;
};

// One sample per whole frame, the mean of its samples; an incomplete last frame is dropped.
// Fewer than 2 channels: a copy.
std::vector<float> downmix_to_mono(std::span<const float> interleaved, std::uint32_t channels);
// The same into out, whose storage is reused.
void downmix_to_mono(std::span<const float> interleaved, std::uint32_t channels, std::vector<float>& out);
// The same in the storage of the samples given, which a whole decoded file fills: no second
// buffer of its size is made (its capacity stays that of the interleaved samples).
std::vector<float> downmix_to_mono(std::vector<float>&& interleaved, std::uint32_t channels);

// Each channel resampled to 16 kHz with the cubic resampler and interleaved again; audio at
// 16 kHz comes back as it is. A channel count of 0 counts as 1.
core::Result<DecodedAudio> resample_to_16k(std::vector<float> samples, std::uint32_t channels, std::uint32_t sample_rate);

}  // namespace kelvra::audio
