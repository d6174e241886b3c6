#include "speech-engine/default_model.hpp"

#include <nlohmann/json.hpp>

#include "json/writer.hpp"
#include "state/atomic_write.hpp"

namespace kelvra::speech_engine {

std::filesystem::path pocketsphinx_model_dir() { return std::filesystem::path(KELVRA_POCKETSPHINX_MODELDIR) / "en-us"; }

std::string default_model_manifest() {
  const auto dir = pocketsphinx_model_dir();
  return "# The engine's default English model (Debian's pocketsphinx-en-us).\n"
         "format = kelvra-speech-model 1\n"
         "acoustic_model = " +
         (dir / "en-us").string() + "\ndictionary = " + (dir / "cmudict-en-us.dict").string() +
         "\nlanguage_model = " + (dir / "en-us.lm.bin").string() + "\n";
}

std::expected<std::filesystem::path, std::string> install_default_model(const std::filesystem::path& models_dir) {
  const auto asr = models_dir / "asr";
  const auto model = asr / (std::string(kDefaultModelStem) + ".data");
  const auto meta = asr / (std::string(kDefaultModelStem) + ".meta.json");
  std::error_code ec;
  if (std::filesystem::exists(model, ec)) return model;
  if (!std::filesystem::is_directory(pocketsphinx_model_dir(), ec))
    return std::unexpected("the pocketsphinx en-us model is not installed at " + pocketsphinx_model_dir().string());
  // The metadata first: a model file without it would be listed under a made-up name.
  // The keys are written in ascending order, which is the order the metadata file has.
  const std::string metadata = json::write_compact(nlohmann::json{{"language", "en"},
                                                                  {"model_id", kDefaultModelStem},
                                                                  {"name", "English (built in)"},
                                                                  {"streaming", true}});
  if (auto w = state::atomic_write(meta, metadata); !w) return std::unexpected(w.error().display());
  if (auto w = state::atomic_write(model, default_model_manifest()); !w) return std::unexpected(w.error().display());
  return model;
}

}  // namespace kelvra::speech_engine
