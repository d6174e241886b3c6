#pragma once
// The stand-alone transcriber for file transcription and model switching. Placeholder: the real type replaces it.

namespace kelvra::recognizers {

struct Transcriber {};

}  // namespace kelvra::recognizers
