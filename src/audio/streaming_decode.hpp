#pragma once
// decode_file_streaming into the speech engine's streaming-offline decoder. Apart from
// audio_file.hpp so that the audio library does not depend on the speech binding: whoever
// includes this links kelvra_speech_binding.

#include "audio/audio_file.hpp"
#include "speech-binding/streaming_offline.hpp"

namespace kelvra::audio {

inline core::Result<void> decode_file_streaming(const std::filesystem::path& path,
                                                speech_binding::StreamingOfflineDecoder& decoder) {
  return decode_file_streaming(path, [&decoder](std::int32_t rate, std::span<const float> samples) {
    return decoder.accept(rate, samples);
  });
}

}  // namespace kelvra::audio
