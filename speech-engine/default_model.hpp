#pragma once
// The embedded default model: Debian's pocketsphinx en-us acoustic model, dictionary and
// language model, named by a manifest laid out as an installed streaming model of the
// models folder (asr/<stem>.data and asr/<stem>.meta.json).

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kelvra::speech_engine {

inline constexpr std::string_view kDefaultModelStem = "en-us-pocketsphinx";

// The folder of Debian's en-us model (acoustic model en-us/, cmudict-en-us.dict, en-us.lm.bin).
std::filesystem::path pocketsphinx_model_dir();

// The manifest of the default model: format line, acoustic model, dictionary, language model.
std::string default_model_manifest();

// Writes asr/<stem>.data and asr/<stem>.meta.json under the models folder unless the model
// file is there already; returns the model file's path, or an error text.
std::expected<std::filesystem::path, std::string> install_default_model(const std::filesystem::path& models_dir);

}  // namespace kelvra::speech_engine
