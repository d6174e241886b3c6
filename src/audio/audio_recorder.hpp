#pragma once
// The dictation mode's microphone recorder. Placeholder: the real type replaces it and keeps
// stop(); releasing a recorder (drop) stops its capture first.

namespace kelvra::audio {

struct AudioRecorder {
  virtual ~AudioRecorder() = default;
  // Sets the stop signal and joins the capture thread when one runs.
  virtual void stop() {}
};

}  // namespace kelvra::audio
