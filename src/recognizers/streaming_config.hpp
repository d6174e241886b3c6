#pragma once
// Turns a streaming model's ".data" file and the user's recogniser parameters into a loaded
// online recogniser: the file checks, the companion files next to it, the hotword encoding
// and source, and the engine configuration.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "records/settings_parts.hpp"
#include "speech-binding/online.hpp"

namespace kelvra::recognizers {

inline constexpr std::string_view kStreamingTarget = "nuvrel_kelvra::streaming";

// "StreamingParams { decoding_method: \"…\", …, hotwords_bpe_model_path: \"…\" }".
std::string debug_form(const records::StreamingParams& params);

// Where the user's own hotwords list is written: last_custom_hotwords.txt in the profile
// folder's ".voice-kelvra" (recognizers/profile_folder.hpp), or the bare name when there is none.
std::filesystem::path custom_hotwords_path();

// The error's text is the whole chain, "Failed to create OnlineRecognizer: " followed by the
// binding's message, for an engine failure.
core::TextResult<std::shared_ptr<speech_binding::OnlineRecognizer>> create_online_recognizer(
    const std::filesystem::path& model_path, records::StreamingParams params);

}  // namespace kelvra::recognizers
