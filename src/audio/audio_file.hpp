#pragma once
// Reading audio files: their duration, channels and rate; the whole file at 16 kHz; or the
// whole file 30 s at a time into the speech engine's streaming-offline decoder. Files whose
// extension is "ogg" or "opus" go to the Ogg/Opus reader first, the others to FFmpeg.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "audio/audio_convert.hpp"
#include "core/error.hpp"

namespace kelvra::audio {

// The extensions an open dialog offers for a file to transcribe: what these readers decode.
inline constexpr std::string_view kPickableAudioExtensions[] = {"wav", "mp3", "ogg", "opus", "flac", "m4a"};

struct AudioFileInfo {
  std::optional<double> duration_secs;
  std::uint32_t channels = 1;
  std::uint32_t sample_rate = 48000;  // when the file does not say
};


core::Result<AudioFileInfo> probe_audio_file(const std::filesystem::path& path);

// The whole file at 16 kHz, with the file's channel count.
core::Result<DecodedAudio> load_audio_file(const std::filesystem::path& path);

struct MonoAudio {
  std::vector<float> samples;
  std::uint32_t source_channels = 1;  // the file's channel count, before the mix-down
  std::uint32_t sample_rate = 16000;
};
// The whole file at 16 kHz mixed down to one channel in the same pass: each piece is mixed
// down as it is decoded and only the mix is resampled. Up to rounding, the mix-down of what
// load_audio_file gives, at half the resampling work and without a second buffer of the
// whole file.
core::Result<MonoAudio> load_audio_file_mono(const std::filesystem::path& path);

// Takes one mono chunk at the given rate; false: no more.
using AcceptChunk = std::function<bool(std::int32_t sample_rate, std::span<const float> samples)>;

// Feeds the file as mono 16-kHz chunks of 30 s of source audio into accept; stops
// (successfully) as soon as it takes no more.
core::Result<void> decode_file_streaming(const std::filesystem::path& path, const AcceptChunk& accept);

// An Ogg recording whose writer was killed: its bytes cut after its last whole page, and that
// page marked as the end of its stream, so that every reader takes it as finished. Nothing
// when the file already ends with a whole last page; an error when it holds no whole page.
core::Result<std::optional<std::string>> repaired_ogg_end(const std::filesystem::path& path);
// (streaming_decode.hpp: the same into the speech engine's streaming-offline decoder.)

}  // namespace kelvra::audio
