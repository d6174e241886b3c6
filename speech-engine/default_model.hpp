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

// A manifest of the default model that stands anywhere: format line, acoustic model, the
// whole dictionary and the language model, by absolute paths.
std::string default_model_manifest();

// The lines of a pronunciation dictionary whose word (less its variant number, "the(2)")
// the language model knows; or an error text.
std::expected<std::string, std::string> dictionary_cut_to_language_model(const std::filesystem::path& dictionary,
                                                                         const std::filesystem::path& language_model);

// Writes asr/<stem>.data, asr/<stem>.meta.json and the dictionary cut to the language
// model's words, asr/<stem>.dict, under the models folder unless the model file is there
// already (a manifest of an earlier install naming the whole dictionary is brought to the cut
// one); returns the model file's path, or an error text.
std::expected<std::filesystem::path, std::string> install_default_model(const std::filesystem::path& models_dir);

}  // namespace kelvra::speech_engine
