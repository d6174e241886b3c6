// Which offline model file and voice-activity model transcribe a language, over a temporary
// data root: the override, its language, the registry's offline models and the places the
// voice-activity file is looked for.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "models/offline_model_files.hpp"
#include "models/registry.hpp"
#include "paths/app_paths.hpp"
#include "support/files.hpp"
#include "support/temp_data_root.hpp"

namespace fs = std::filesystem;
namespace models = kelvra::models;
using kelvra::testing::write_file;

namespace {

constexpr models::OfflineLog kLookupLog{"nuvrel_kelvra::tests", "[TEST]"};

class OfflineModelLookup : public ::testing::Test {
 protected:
  kelvra::testing::TempDataRoot root;
  fs::path asr = models::asr_dir();
  fs::path mine = root.root() / "mine";
};

TEST_F(OfflineModelLookup, TheOverrideWhenItExistsAndFitsElseTheRegistrysOfflineModel) {
  write_file(asr / "en-off.data", "model");
  write_file(asr / "en-off.meta.json", R"({"language":"en","name":"en-off","streaming":false})");
  write_file(asr / "en-live.data", "model");
  write_file(asr / "en-live.meta.json", R"({"language":"en","name":"en-live","streaming":true})");
  write_file(mine / "fits.data", "model");
  write_file(mine / "fits.meta.json", R"({"language":"en"})");
  // The only voice-activity file of this test lies beside the overrides. A case that falls back to
  // the registry's model therefore expects none, because asr holds no such file.
  write_file(mine / "silero_vad.onnx", "vad");
  write_file(mine / "german.data", "model");
  write_file(mine / "german.meta.json", R"({"language":"de"})");
  write_file(mine / "bare.data", "model");
  const fs::path registry = asr / "en-off.data";
  struct Case {
    std::string override_path;
    std::string language;
    std::optional<fs::path> model;
    std::optional<fs::path> vad;
  };
  // german.data shows the language check from both sides: asked for EN, its metadata says "de", so
  // the override is dropped and en-off.data is taken; asked for DE, the same path is accepted.
  // en-live.data is not chosen for EN, since it is a streaming model. The last case finds nothing,
  // as no German model is registered.
  const Case cases[] = {
      {(mine / "fits.data").string(), "EN", mine / "fits.data", mine / "silero_vad.onnx"},
      // A file without metadata is taken at its word.
      {(mine / "bare.data").string(), "EN", mine / "bare.data", mine / "silero_vad.onnx"},
      {(mine / "german.data").string(), "EN", registry, std::nullopt},
      {(mine / "gone.data").string(), "EN", registry, std::nullopt},
      {"", "EN", registry, std::nullopt},
      {(mine / "german.data").string(), "DE", mine / "german.data", mine / "silero_vad.onnx"},
      {"", "DE", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.override_path + " for " + c.language);
    const auto files = models::resolve_offline_model(c.override_path, c.language, kLookupLog);
    EXPECT_EQ(files.model, c.model);
    EXPECT_EQ(files.vad, c.vad);
  }
}

TEST_F(OfflineModelLookup, TheLanguageIsTheListedModelsElseEnglish) {
  write_file(asr / "fr-live.data", "model");
  write_file(asr / "fr-live.meta.json", R"({"language":"fr","name":"fr-live","streaming":true})");
  // The metadata's "fr" comes back in upper case, the form in which the cases above pass their
  // languages.
  EXPECT_EQ(models::offline_target_language("tolva-fr-live", kLookupLog), "FR");
  EXPECT_EQ(models::offline_target_language("tolva-unknown", kLookupLog), "EN");
  EXPECT_EQ(models::offline_target_language("", kLookupLog), "EN");
}

// Without a fetch: beside the model first, then the speech models' folder (any case of the
// name), then the diarization folder.
TEST_F(OfflineModelLookup, TheVoiceActivityModelIsFoundBesideThenInTheModelFolders) {
  const auto places = kelvra::paths::app_paths();
  const fs::path diarization = places.diarization_models_dir / "silero_vad.onnx";
  write_file(diarization, "vad");
  // The places are filled from the least preferred to the most preferred, so at each call the
  // earlier finds are still there and have to lose.
  EXPECT_EQ(models::find_or_fetch_offline_vad(nullptr, std::nullopt, "", kLookupLog), diarization);
  const fs::path in_asr = places.asr_models_dir / "Silero_VAD.onnx";
  write_file(in_asr, "vad");
  EXPECT_EQ(models::find_or_fetch_offline_vad(nullptr, std::nullopt, "", kLookupLog), in_asr);
  // The path handed in as the one beside the model wins and is returned as given; this test writes
  // no file there.
  EXPECT_EQ(models::find_or_fetch_offline_vad(nullptr, mine / "silero_vad.onnx", "", kLookupLog), mine / "silero_vad.onnx");
}

}  // namespace
