// The sample conversions of the file readers: plain arithmetic, built on every platform.
#include <algorithm>
#include <utility>

#include "audio/audio_convert.hpp"
#include "audio/resampler.hpp"

namespace kelvra::audio {

std::vector<float> downmix_to_mono(std::span<const float> interleaved, std::uint32_t channels) {
  if (channels < 2) return {interleaved.begin(), interleaved.end()};
  const std::size_t frames = interleaved.size() / channels;
  std::vector<float> out(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0.0F;
    for (std::uint32_t c = 0; c < channels; ++c) sum += interleaved[f * channels + c];
    out[f] = sum / static_cast<float>(channels);
  }
  return out;
}

core::Result<DecodedAudio> resample_to_16k(std::vector<float> samples, std::uint32_t channels, std::uint32_t sample_rate) {
  constexpr std::uint32_t kTarget = 16000;
  if (sample_rate == kTarget) return DecodedAudio{std::move(samples), channels, kTarget};
  if (channels <= 1) {
    auto out = resample_cubic(samples, sample_rate, kTarget);
    if (!out) return core::fail(out.error());
    return DecodedAudio{std::move(*out), channels, kTarget};
  }
  std::vector<std::vector<float>> split(channels);
  for (auto& ch : split) ch.reserve(samples.size() / channels + 1);
  for (std::size_t i = 0; i < samples.size(); ++i) split[i % channels].push_back(samples[i]);
  samples = {};
  std::size_t longest = 0;
  for (auto& ch : split) {
    auto out = resample_cubic(ch, sample_rate, kTarget);
    if (!out) return core::fail(out.error());
    ch = std::move(*out);
    longest = std::max(longest, ch.size());
  }
  std::vector<float> joined;
  joined.reserve(longest * channels);
  for (std::size_t f = 0; f < longest; ++f) {
    for (const auto& ch : split) {
      if (f < ch.size()) joined.push_back(ch[f]);
    }
  }
  return DecodedAudio{std::move(joined), channels, kTarget};
}

}  // namespace kelvra::audio
