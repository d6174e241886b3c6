// A model file the user offers is called installed only when it is the kind of model it is
// offered as: the speaker model through the real ONNX Runtime (a voice-activity model opens as
// well, and would fail on every block of a meeting), the language model through the real
// llama.cpp (a GGUF header does not say that the tensors follow).

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "llm/llm_catalogue.hpp"
#include "models/diarization_provisioning.hpp"
#include "onnx_runtime/onnx_runtime.hpp"
#include "support/diarization_model.hpp"
#include "support/files.hpp"
#include "support/recording_event_sink.hpp"
#include "support/temp_data_root.hpp"
#include "support/tiny_gguf.hpp"

namespace {

namespace fs = std::filesystem;
namespace models = kelvra::models;
namespace llm = kelvra::llm;
using kelvra::testing::read_file;

// The diarizer tests' model: the real model's tensor names and shapes, written by python3-onnx
// from the script in their source.
std::optional<fs::path> speaker_model(const fs::path& dir) {
  const auto script = kelvra::testing::diarizer_test_model_script(KELVRA_TEST_SOURCE_DIR);
  if (!script) return std::nullopt;
  return kelvra::testing::write_onnx_model(dir, KELVRA_TEST_ONNX_PYTHON, "my-speakers.onnx", *script);
}

// The runtime of the build tree, found beside "the program" as the install looks for it.
models::RuntimeLayout build_tree_runtime() {
  models::RuntimeLayout layout;
  layout.exe_dir = fs::path(KELVRA_TEST_ORT_LIBRARY).parent_path();
  layout.init = [](const std::vector<kelvra::onnx_runtime::RuntimeCandidate>& c) {
    return kelvra::onnx_runtime::init_onnx_runtime_among(c);
  };
  return layout;
}

TEST(SpeakerModelFile, OnlyAModelWithTheDiarizersInputsAndOutputsIsInstalled) {
  kelvra::testing::TempDataRoot root;
  kelvra::testing::RecordingEventSink sink;
  const fs::path installed = models::artefact_path(models::ArtefactKind::DiarizationModel);
  const fs::path vad = KELVRA_TEST_SILERO_MODEL;
  ASSERT_TRUE(fs::exists(vad)) << vad;

  // The voice-activity model opens in the runtime, but takes other inputs than the diarizer's.
  auto refused = models::install_diarization_model_file(sink, vad, models::ProvisioningSources{}, build_tree_runtime());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("The file " + vad.string() + " is not a speaker model (it has no input chunk, "
                                          "chunk_lengths, spkcache, spkcache_lengths, fifo, fifo_lengths and no output "))
      << refused.error();
  EXPECT_FALSE(fs::exists(installed));

  auto mine = speaker_model(root.home() / "Downloads");
  ASSERT_TRUE(mine.has_value()) << "the speaker model could not be written";
  auto got = models::install_diarization_model_file(sink, *mine, models::ProvisioningSources{}, build_tree_runtime());
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, installed);
  EXPECT_EQ(read_file(installed), read_file(*mine));

  // A refused file leaves the installed model as it was.
  EXPECT_FALSE(models::install_diarization_model_file(sink, vad, models::ProvisioningSources{}, build_tree_runtime()));
  EXPECT_EQ(read_file(installed), read_file(*mine));

  // Removed from the Models view, and removing it again is no error.
  ASSERT_TRUE(models::remove_diarization_model_file().has_value());
  EXPECT_FALSE(fs::exists(installed));
  EXPECT_TRUE(fs::exists(*mine)) << "the user's own file stays";
  EXPECT_TRUE(models::remove_diarization_model_file().has_value());
}

TEST(LanguageModelFile, AGgufFileIsInstalledOnlyWhenItLoads) {
  kelvra::testing::TempDir dir;
  const llm::LlmModel model = *llm::find_llm_model("qwen3-0.6b");
  const fs::path whole = dir.path() / "Downloads" / "tiny.gguf";
  fs::create_directories(whole.parent_path());
  std::string error;
  ASSERT_TRUE(kelvra::testing::write_tiny_llama_gguf(whole, 7, error)) << error;

  // Its first 320 bytes: the header of a GGUF file, and nothing of the tensors it names.
  const fs::path cut = dir.path() / "Downloads" / "cut.gguf";
  kelvra::testing::write_file(cut, read_file(whole).substr(0, 320));
  auto refused = llm::install_llm_model_file(model, cut, dir.path());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("The file " + cut.string() + " is not a GGUF model file (it does not load: "))
      << refused.error();
  EXPECT_FALSE(llm::is_llm_downloaded(model, dir.path()));

  auto got = llm::install_llm_model_file(model, whole, dir.path());
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(read_file(*got), read_file(whole));
}

}  // namespace
