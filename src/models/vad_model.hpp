#pragma once
// The voice-activity model on disk and the detectors made from it. The model is fetched once
// from the speech engine project's release downloads when it is missing (its row of the
// artefact table, models/artefacts.hpp); a failed or cut-off download leaves no file, so the
// next call tries again.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "models/artefacts.hpp"
#include "speech-binding/ten_vad.hpp"

namespace kelvra::models {

inline constexpr std::string_view kVadLogTarget = "nuvrel_kelvra::vad";
inline constexpr std::string_view kDictationLogTarget = "nuvrel_kelvra::commands::recording::dictation";

// <data root>/models/vad/ten_vad.onnx, the artefact table's voice-activity model.
std::filesystem::path vad_model_path();

// Makes sure the model is there and creates a detector with the caller's thresholds (window
// 256 samples, at most 30 s of speech, a 60-second buffer). The dictation form logs its
// progress through vad_debug_log; the other keeps quiet about it.
core::Result<speech_binding::TenVad> init_ten_vad(float threshold, float min_speech_duration,
                                                  float min_silence_duration, std::int32_t sample_rate,
                                                  std::string_view host = kDefaultVadHost);
core::Result<speech_binding::TenVad> init_dictation_vad(float threshold, float min_speech_duration,
                                                        float min_silence_duration, std::int32_t sample_rate,
                                                        std::string_view host = kDefaultVadHost);

// "DEBUG [vad]: <message>" at information level under the dictation's log target.
void vad_debug_log(std::string_view message);

}  // namespace kelvra::models
