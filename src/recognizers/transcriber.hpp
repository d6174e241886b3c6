#pragma once
// The stand-alone transcriber for file transcription and model switching. Placeholder: the
// real type replaces it. Releasing it frees its recognizer.

namespace kelvra::recognizers {

struct Transcriber {
  virtual ~Transcriber() = default;
};

}  // namespace kelvra::recognizers
