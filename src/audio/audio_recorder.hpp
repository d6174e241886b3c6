#pragma once
// The dictation mode's microphone recorder. Placeholder: the real type replaces it.

namespace kelvra::audio {

struct AudioRecorder {};

}  // namespace kelvra::audio
