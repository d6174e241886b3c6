// The sample conversions of the file readers: plain arithmetic, built on every platform.
#include <utility>

#include "audio/audio_convert.hpp"
#include "audio/resampler.hpp"

namespace kelvra::audio {

std::vector<float> downmix_to_mono(std::span<const float> interleaved, std::uint32_t channels) {
  std::vector<float> out;
  downmix_to_mono(interleaved, channels, out);
  return out;
}

void downmix_to_mono(std::span<const float> interleaved, std::uint32_t channels, std::vector<float>& out) {
  if (channels < 2) {
    out.assign(interleaved.begin(), interleaved.end());
    return;
  }
  const std::size_t frames = interleaved.size() / channels;
  out.resize(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0.0F;
    for (std::uint32_t c = 0; c < channels; ++c) sum += interleaved[f * channels + c];
    out[f] = sum / static_cast<float>(channels);
  }
}

std::vector<float> downmix_to_mono(std::vector<float>&& interleaved, std::uint32_t channels) {
  std::vector<float> out = std::move(interleaved);
  if (channels < 2) return out;
  const std::size_t frames = out.size() / channels;
  // Frame f is read whole before sample f is written, and f never passes the frame's first
  // sample, so no sample is overwritten before it is read.
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0.0F;
    for (std::uint32_t c = 0; c < channels; ++c) sum += out[f * channels + c];
    out[f] = sum / static_cast<float>(channels);
  }
  out.resize(frames);
  return out;
}

core::Result<DecodedAudio> resample_to_16k(std::vector<float> samples, std::uint32_t channels, std::uint32_t sample_rate) {
  constexpr std::uint32_t kTarget = 16000;
  if (sample_rate == kTarget) return DecodedAudio{std::move(samples), channels, kTarget};
  DecodedAudio out{{}, channels, kTarget};
  if (auto r = resample_cubic_interleaved(samples, channels, sample_rate, kTarget, out.samples); !r) {
    return core::fail(r.error());
  }
  return out;
}

}  // namespace kelvra::audio
