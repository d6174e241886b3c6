#pragma once
// The Ogg/Opus recording of a running recording session. Placeholder: the real type replaces it.

namespace kelvra::audio {

struct RecordingService {};

}  // namespace kelvra::audio
