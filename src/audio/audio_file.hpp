#pragma once
// Reading audio files: their duration, channels and rate; the whole file at 16 kHz; or the
// whole file 30 s at a time into the speech engine's streaming-offline decoder. Files whose
// extension is "ogg" or "opus" go to the Ogg/Opus reader first, the others to FFmpeg.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "core/error.hpp"

namespace kelvra::speech_binding {
class StreamingOfflineDecoder;
}

namespace kelvra::audio {

struct AudioFileInfo {
  std::optional<double> duration_secs;
  std::uint32_t channels = 1;
  std::uint32_t sample_rate = 48000;  // when the file does not say
};

struct DecodedAudio {
  std::vector<float> samples;  // interleaved by frame when channels > 1
  std::uint32_t channels = 1;
  std::uint32_t sample_rate = 16000;
};

core::Result<AudioFileInfo> probe_audio_file(const std::filesystem::path& path);

// The whole file at 16 kHz, with the file's channel count.
core::Result<DecodedAudio> load_audio_file(const std::filesystem::path& path);

// Feeds the file as mono 16-kHz chunks of 30 s of source audio into the decoder; stops
// (successfully) as soon as the decoder takes no more.
core::Result<void> decode_file_streaming(const std::filesystem::path& path, speech_binding::StreamingOfflineDecoder& decoder);

// One sample per whole frame, the mean of its samples; an incomplete last frame is dropped.
// Fewer than 2 channels: a copy.
std::vector<float> downmix_to_mono(std::span<const float> interleaved, std::uint32_t channels);

// Each channel resampled to 16 kHz with the cubic resampler and interleaved again; audio at
// 16 kHz comes back as it is. A channel count of 0 counts as 1.
core::Result<DecodedAudio> resample_to_16k(std::vector<float> samples, std::uint32_t channels, std::uint32_t sample_rate);

}  // namespace kelvra::audio
