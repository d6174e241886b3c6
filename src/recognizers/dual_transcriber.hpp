#pragma once
// The local and remote transcription streams of the live service. Placeholder: the real type
// replaces it and keeps finish().

#include "records/transcript.hpp"

namespace kelvra::recognizers {

struct DualTranscriber {
  virtual ~DualTranscriber() = default;
  // Flushes both streams, appends their last final segments, destroys and removes the
  // streams, and returns the segments of both sides since the start (source_app absent).
  virtual records::MeetingTranscripts finish() { return {}; }
};

}  // namespace kelvra::recognizers
