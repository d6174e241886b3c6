#pragma once
// The streaming speaker diarizer of a meeting. Placeholder: the real type replaces it and
// keeps stop() and push_audio(); releasing a stream stops its worker and waits for it.

#include <expected>
#include <string>
#include <vector>

namespace kelvra::diarization {

struct DiarizationStream {
  virtual ~DiarizationStream() = default;
  // Sends a chunk of 16 kHz mono samples to the worker; fails once the channel is closed.
  virtual std::expected<void, std::string> push_audio(std::vector<float> /*chunk*/) {
    return std::unexpected(std::string("diarization channel closed"));
  }
  // Sets the stop flag, sends the stop message, closes the audio channel and joins the thread.
  virtual void stop() {}
};

}  // namespace kelvra::diarization
