#pragma once
// The streaming speaker diarizer of a meeting. Placeholder: the real type replaces it and
// keeps stop(); releasing a stream stops its worker and waits for it.

namespace kelvra::diarization {

struct DiarizationStream {
  virtual ~DiarizationStream() = default;
  // Sets the stop flag, sends the stop message, closes the audio channel and joins the thread.
  virtual void stop() {}
};

}  // namespace kelvra::diarization
