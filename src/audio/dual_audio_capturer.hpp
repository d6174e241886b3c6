#pragma once
// Microphone plus system-audio capture for meetings and subtitles. Placeholder: the real type replaces it.

namespace kelvra::audio {

struct DualAudioCapturer {};

}  // namespace kelvra::audio
