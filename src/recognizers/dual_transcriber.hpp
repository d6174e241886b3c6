#pragma once
// The local and remote transcription streams of the live service. Placeholder: the real type replaces it.

namespace kelvra::recognizers {

struct DualTranscriber {};

}  // namespace kelvra::recognizers
