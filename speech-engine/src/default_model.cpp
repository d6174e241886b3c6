#include "speech-engine/default_model.hpp"


#include <fstream>
#include <unordered_set>
#include <nlohmann/json.hpp>

#include "engine_internal.hpp"
#include "pocketsphinx_calls.hpp"
#include "json/writer.hpp"
#include "state/atomic_write.hpp"

namespace kelvra::speech_engine {

namespace {

std::filesystem::path debian_dictionary() { return pocketsphinx_model_dir() / "cmudict-en-us.dict"; }
std::filesystem::path debian_language_model() { return pocketsphinx_model_dir() / "en-us.lm.bin"; }

std::string manifest_naming(const std::string& dictionary, const std::string& comment) {
  return "# " + comment +
         "\n"
         "format = kelvra-speech-model 1\n"
         "acoustic_model = " +
         (pocketsphinx_model_dir() / "en-us").string() + "\ndictionary = " + dictionary +
         "\nlanguage_model = " + debian_language_model().string() + "\n";
}

// The installed model's manifest: its dictionary is the file beside it.
std::string cut_model_manifest() {
  return manifest_naming(std::string(kDefaultModelStem) + ".dict",
                         "The engine's default English model (Debian's pocketsphinx-en-us), its dictionary cut to "
                         "the words of its language model.");
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The words the language model knows.
std::expected<std::unordered_set<std::string>, std::string> language_model_words(const std::filesystem::path& path) {
  auto loading = pocketsphinx_load_lock();
  if (const std::string& missing = sphinx().unavailable(); !missing.empty()) return std::unexpected(missing);
  // pocketsphinx's default settings, as a decoder reads the model with.
  cmd_ln_t* config = sphinx().cmd_ln_parse_r(nullptr, sphinx().ps_args(), 0, nullptr, FALSE);
  logmath_t* logmath = config == nullptr ? nullptr : sphinx().logmath_init(static_cast<float32>(sphinx().cmd_ln_float_r(config, "-logbase")), 0, FALSE);
  ngram_model_t* lm = logmath == nullptr ? nullptr : sphinx().ngram_model_read(config, path.string().c_str(), NGRAM_AUTO, logmath);
  if (config != nullptr) sphinx().cmd_ln_free_r(config);
  if (lm == nullptr) {
    if (logmath != nullptr) sphinx().logmath_free(logmath);
    return std::unexpected("cannot read the language model " + path.string());
  }
  std::unordered_set<std::string> words;
  const auto unigrams = static_cast<int32>(sphinx().ngram_model_get_counts(lm)[0]);
  words.reserve(static_cast<std::size_t>(unigrams));
  for (int32 i = 0; i < unigrams; ++i)
    if (const char* w = sphinx().ngram_word(lm, i); w != nullptr) words.emplace(w);
  sphinx().ngram_model_free(lm);
  sphinx().logmath_free(logmath);
  return words;
}

}  // namespace

std::filesystem::path pocketsphinx_model_dir() { return std::filesystem::path(KELVRA_POCKETSPHINX_MODELDIR) / "en-us"; }

std::string default_model_manifest() {
  return manifest_naming(debian_dictionary().string(), "The engine's default English model (Debian's pocketsphinx-en-us).");
}

std::expected<std::string, std::string> dictionary_cut_to_language_model(const std::filesystem::path& dictionary,
                                                                         const std::filesystem::path& language_model) {
  auto known = language_model_words(language_model);
  if (!known) return std::unexpected(known.error());
  std::ifstream in(dictionary, std::ios::binary);
  if (!in) return std::unexpected("cannot open the dictionary " + dictionary.string());
  std::string out, line;
  while (std::getline(in, line)) {
    const auto end = line.find_first_of(" \t");
    if (end == std::string::npos || end == 0) continue;
    if (known->contains(base_word(std::string_view(line).substr(0, end)))) {
      out += line;
      out += '\n';
    }
  }
  if (in.bad()) return std::unexpected("cannot read the dictionary " + dictionary.string());
  return out;
}

std::expected<std::filesystem::path, std::string> install_default_model(const std::filesystem::path& models_dir) {
  const auto asr = models_dir / "asr";
  const auto model = asr / (std::string(kDefaultModelStem) + ".data");
  const auto meta = asr / (std::string(kDefaultModelStem) + ".meta.json");
  const auto dictionary = asr / (std::string(kDefaultModelStem) + ".dict");
  std::error_code ec;
  // A model file there already is left alone, unless it is the manifest an earlier install
  // wrote (naming the whole dictionary): that one gets the cut dictionary, and keeps
  // working as it is if the cut cannot be made.
  const bool present = std::filesystem::exists(model, ec);
  if (present && read_file(model) != default_model_manifest()) return model;
  if (!std::filesystem::is_directory(pocketsphinx_model_dir(), ec)) {
    if (present) return model;
    return std::unexpected("the pocketsphinx en-us model is not installed at " + pocketsphinx_model_dir().string());
  }
  // The search only ever reaches words its language model knows; a decoder loads the
  // dictionary whole, so the words it cannot reach are left out once, here.
  auto cut = dictionary_cut_to_language_model(debian_dictionary(), debian_language_model());
  if (!cut) {
    if (present) return model;
    return std::unexpected(cut.error());
  }
  // The metadata first: a model file without it would be listed under a made-up name.
  // The keys are written in ascending order, which is the order the metadata file has.
  const std::string metadata = json::write_compact(nlohmann::json{{"language", "en"},
                                                                  {"model_id", kDefaultModelStem},
                                                                  {"name", "English (built in)"},
                                                                  {"streaming", true}});
  if (auto w = state::atomic_write(meta, metadata); !w) return std::unexpected(w.error().display());
  if (auto w = state::atomic_write(dictionary, *cut); !w) return std::unexpected(w.error().display());
  if (auto w = state::atomic_write(model, cut_model_manifest()); !w) return std::unexpected(w.error().display());
  return model;
}

}  // namespace kelvra::speech_engine
