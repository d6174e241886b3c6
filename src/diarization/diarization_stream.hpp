#pragma once
// The streaming speaker diarizer of a meeting. Placeholder: the real type replaces it.

namespace kelvra::diarization {

struct DiarizationStream {};

}  // namespace kelvra::diarization
