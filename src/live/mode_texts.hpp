#pragma once
// The refusal every mode that needs a transcription model answers with when none is chosen:
// dictation, the transcription service and meeting replay.

#include <string_view>

namespace kelvra::live {

inline constexpr std::string_view kNoModelSelected = "No model selected. Please select a transcription model first.";

}  // namespace kelvra::live
