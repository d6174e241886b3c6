// From a model file and the user's parameters to the engine's configuration.

#include <gtest/gtest.h>

#include <fstream>

#include "recognizers/model_info.hpp"
#include "recognizers/streaming_config.hpp"
#include "support/capture_log.hpp"
#include "support/fake_speech_engine.hpp"
#include "support/temp_data_root.hpp"

namespace fs = std::filesystem;
namespace fe = kelvra::testing::fake_engine;
using kelvra::records::StreamingParams;
using kelvra::recognizers::create_online_recognizer;

namespace {

// The temporary stream closes at the end of the statement, so the content is on disk when this
// returns. An existing file is overwritten.
void touch(const fs::path& p, const std::string& content = "x") { std::ofstream(p, std::ios::binary) << content; }

std::string read_written(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class StreamingConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    fe::reset();
    // The model lies in a folder of its own under the temporary root, so a test decides which
    // token, BPE and hotword files stand beside it. One byte of content is enough, as the fake
    // engine takes the place of the real one.
    folder_ = root_.root() / "models" / "asr";
    fs::create_directories(folder_);
    model_ = folder_ / "en-streaming.data";
    touch(model_);
  }
  void TearDown() override { fe::reset(); }

  // Creates with the parameters and returns what the engine received.
  fe::OnlineConfigSeen created(const StreamingParams& params) {
    auto r = create_online_recognizer(model_, params);
    EXPECT_TRUE(r.has_value()) << (r.has_value() ? "" : r.error());
    const auto seen = fe::online_configs();
    // Exactly one creation may have been seen since the last reset. A test that calls this more
    // than once must therefore call fe::reset() in between, and an unexpected second attempt shows
    // up here too.
    EXPECT_EQ(seen.size(), 1U);
    // An empty list gives a default value, so the caller's checks fail normally and back() is not
    // called on an empty vector.
    return seen.empty() ? fe::OnlineConfigSeen{} : seen.back();
  }

  kelvra::testing::TempDataRoot root_;
  fs::path folder_, model_;
};

// Without a list, the hotwords come from the model folder's hotwords.txt, if there is one.
StreamingParams with_hotwords(std::string list = {}) {
  StreamingParams p;
  p.hotwords_enabled = true;
  p.hotwords_list = std::move(list);
  return p;
}

}  // namespace

TEST(StreamingParamsDefaults, AreTheDocumentedOnes) {
  const StreamingParams p;
  EXPECT_EQ(p.decoding_method, "modified_beam_search");
  EXPECT_TRUE(p.enable_endpoint);
  EXPECT_FLOAT_EQ(p.rule1_min_trailing_silence, 2.4F);
  EXPECT_FLOAT_EQ(p.rule2_min_trailing_silence, 1.2F);
  EXPECT_FLOAT_EQ(p.rule3_min_utterance_length, 20.0F);
  EXPECT_EQ(p.max_active_paths, 4);
  EXPECT_FLOAT_EQ(p.hotwords_score, 1.5F);
  EXPECT_FALSE(p.hotwords_enabled);
  EXPECT_EQ(p.hotwords_list, "");
  EXPECT_EQ(p.hotwords_mode, "cjkchar");
  EXPECT_EQ(p.hotwords_bpe_model_path, "");
  // Whole floats keep their decimal, as in 20.0, and texts are quoted. The log line for the engine
  // configuration follows the same form.
  EXPECT_EQ(kelvra::recognizers::debug_form(p),
            "StreamingParams { decoding_method: \"modified_beam_search\", enable_endpoint: true, "
            "rule1_min_trailing_silence: 2.4, rule2_min_trailing_silence: 1.2, rule3_min_utterance_length: 20.0, "
            "max_active_paths: 4, hotwords_score: 1.5, hotwords_enabled: false, hotwords_list: \"\", hotwords_mode: "
            "\"cjkchar\", hotwords_bpe_model_path: \"\" }");
}

TEST_F(StreamingConfig, TheModelFileMustExistAndEndInDotData) {
  touch(folder_ / "upper.DATA");
  touch(folder_ / "no_extension");
  // Existence is checked before the extension: missing.DATA is wrong in both ways and reads as not
  // found. The extension is compared with case, so upper.DATA is refused although the file is
  // there.
  const struct {
    fs::path path;
    std::string error;
  } cases[] = {
      {folder_ / "upper.DATA", "Expected .data model file, got " + (folder_ / "upper.DATA").string()},
      {folder_ / "no_extension", "Expected .data model file, got " + (folder_ / "no_extension").string()},
      {folder_ / "missing.data", "Model file not found at " + (folder_ / "missing.data").string()},
      {folder_ / "missing.DATA", "Model file not found at " + (folder_ / "missing.DATA").string()},
  };
  for (const auto& c : cases) {
    kelvra::testing::ScopedLogCapture log;
    auto r = create_online_recognizer(c.path, {});
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error(), c.error);
    // The loading line comes before the checks, so a refused path is in the log as well. The
    // capture is made anew for each case, which is why the count is one.
    EXPECT_EQ(log.matching("DEBUG [streaming]: Loading model from " + c.path.string()).size(), 1U);
  }
  // Refused paths never reach the engine.
  EXPECT_TRUE(fe::calls().empty());
}

TEST_F(StreamingConfig, FillsTheEngineConfigurationAndLogsIt) {
  // These values differ from the defaults, so a field that is not passed on would show up as its
  // default.
  StreamingParams p;
  p.decoding_method = "greedy_search";
  p.enable_endpoint = false;
  p.rule1_min_trailing_silence = 1.0F;
  p.rule2_min_trailing_silence = 0.5F;
  p.rule3_min_utterance_length = 10.0F;
  p.max_active_paths = 8;
  p.hotwords_score = 2.0F;
  kelvra::testing::ScopedLogCapture log;
  const auto c = created(p);
  EXPECT_EQ(c.model, model_.string());
  EXPECT_EQ(c.tokens, (folder_ / "tokens.txt").string());  // passed whether or not it exists
  EXPECT_EQ(c.sample_rate, 16000);
  EXPECT_EQ(c.feature_dim, 80);
  EXPECT_EQ(c.num_threads, 1);
  EXPECT_EQ(c.provider, "cpu");
  EXPECT_EQ(c.debug, 0);
  EXPECT_EQ(c.decoding_method, "greedy_search");
  EXPECT_EQ(c.enable_endpoint, 0);
  EXPECT_FLOAT_EQ(c.rule1, 1.0F);
  EXPECT_FLOAT_EQ(c.rule2, 0.5F);
  EXPECT_FLOAT_EQ(c.rule3, 10.0F);
  EXPECT_EQ(c.max_active_paths, 8);
  EXPECT_FLOAT_EQ(c.hotwords_score, 2.0F);
  EXPECT_EQ(c.modeling_unit, "cjkchar");
  EXPECT_EQ(c.bpe_vocab, "");
  EXPECT_EQ(c.hotwords_file, "");

  const auto records = log.records();
  // Only the first two lines and the last have fixed places; others may come between them.
  ASSERT_GE(records.size(), 3U);
  EXPECT_EQ(records[0].message, "DEBUG [streaming]: Loading model from " + model_.string());
  EXPECT_EQ(records[1].message, "DEBUG [streaming]: Path exists: true");
  EXPECT_EQ(records.back().message,
            "DEBUG [streaming]: Creating OnlineRecognizer with config: OnlineRecognizerConfig { model_path: \"" +
                model_.string() + "\", tokens: \"" + (folder_ / "tokens.txt").string() +
                "\", sample_rate: 16000, feature_dim: 80, num_threads: 1, provider: Some(\"cpu\"), decoding_method: "
                "\"greedy_search\", enable_endpoint: false, rule1_min_trailing_silence: 1.0, "
                "rule2_min_trailing_silence: 0.5, rule3_min_utterance_length: 10.0, max_active_paths: 8, "
                "hotwords_file: None, hotwords_score: 2.0, modeling_unit: Some(\"cjkchar\"), bpe_vocab: None, debug: "
                "false }");
  for (const auto& r : records) {
    // The "DEBUG" is part of the message text. The record's own level is Info, so a filter on
    // levels treats these lines as Info.
    EXPECT_EQ(r.level, kelvra::core::LogLevel::Info);
    EXPECT_EQ(r.target, "nuvrel_kelvra::streaming");
  }
}

// A model named by its bare file name (in the working directory) has no folder for a token
// list: the engine gets the empty text, not "tokens.txt" looked up wherever the program runs.
TEST_F(StreamingConfig, AModelWithoutAFolderGetsNoTokensPath) {
  const fs::path before = fs::current_path();
  fs::current_path(folder_);
  auto r = create_online_recognizer("en-streaming.data", {});
  // Put back before the first assertion, because a failed ASSERT leaves the test at once and would
  // leave later tests in the wrong folder.
  fs::current_path(before);
  ASSERT_TRUE(r.has_value()) << r.error();
  const auto seen = fe::online_configs();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen.back().model, "en-streaming.data");
  EXPECT_EQ(seen.back().tokens, "");
}

TEST_F(StreamingConfig, ModelingUnitAndBpeModel) {
  touch(folder_ / "elsewhere.model");
  const fs::path next_to = folder_ / "bpe.model";
  // A BPE mode without a usable BPE file becomes cjkchar. A custom path replaces the search beside
  // the model: in the fourth case bpe.model exists there, but the missing custom file still causes
  // the fallback. A BPE file that is found is passed on even in cjkchar mode, where the unit does
  // not need it.
  const struct {
    std::string mode;
    bool bpe_next_to_model;
    std::string custom;
    std::string unit;
    std::string bpe;
    bool warned;
  } cases[] = {
      {"bpe", false, "", "cjkchar", "", false},
      {"bpe", true, "", "bpe", next_to.string(), false},
      {"cjkchar+bpe", true, "", "cjkchar+bpe", next_to.string(), false},
      {"cjkchar+bpe", true, "/no/such/bpe.model", "cjkchar", "", true},
      {"bpe", false, (folder_ / "elsewhere.model").string(), "bpe", (folder_ / "elsewhere.model").string(), false},
      {"cjkchar", true, "", "cjkchar", next_to.string(), false},
      {"letters", false, "", "letters", "", false},  // passed on unchanged
  };
  for (const auto& c : cases) {
    fe::reset();
    // The cases share one folder, so a bpe.model left by the case before would change the result.
    // Removing a file that is not there is no error.
    fs::remove(next_to);
    if (c.bpe_next_to_model) touch(next_to);
    StreamingParams p;
    p.hotwords_mode = c.mode;
    p.hotwords_bpe_model_path = c.custom;
    kelvra::testing::ScopedLogCapture log;
    const auto seen = created(p);
    EXPECT_EQ(seen.modeling_unit, c.unit) << c.mode << " " << c.custom;
    EXPECT_EQ(seen.bpe_vocab, c.bpe) << c.mode << " " << c.custom;
    EXPECT_EQ(log.matching("WARNING [streaming]: Custom BPE model path does not exist: /no/such/bpe.model").size(),
              c.warned ? 1U : 0U);
    // The fallback shows as a unit other than the requested mode. The first case, "bpe" with no
    // file, falls back without the custom path warning; the fourth gives both messages.
    const bool fell_back = c.mode != c.unit;
    EXPECT_EQ(log.matching("DEBUG [streaming]: Requested BPE mode but bpe.model not found. Falling back to cjkchar.")
                  .size(),
              fell_back ? 1U : 0U);
  }
}

TEST_F(StreamingConfig, HotwordsFileFromTheModelFolder) {
  const fs::path auto_file = folder_ / "hotwords.txt";
  EXPECT_EQ(created(with_hotwords()).hotwords_file, "");  // on, no list, no file

  touch(auto_file);
  fe::reset();
  StreamingParams off;
  // A list alone does not turn hotwords on, and neither does the file made above.
  off.hotwords_list = "ignored";
  EXPECT_EQ(created(off).hotwords_file, "");  // off: nothing, whatever exists

  fe::reset();
  // Started after the earlier creations, so the single match below belongs to this one.
  kelvra::testing::ScopedLogCapture log;
  EXPECT_EQ(created(with_hotwords()).hotwords_file, auto_file.string());
  EXPECT_EQ(log.matching("DEBUG [streaming]: Found auto-detected hotwords file at " + auto_file.string()).size(), 1U);
}

TEST_F(StreamingConfig, TheUsersListIsWrittenAndUsedWhateverTheModelFolderHolds) {
  // This file must stay unused throughout: the user's list wins over it, and it does not step in
  // when writing that list fails.
  touch(folder_ / "hotwords.txt", "from the model");
  const fs::path custom = root_.home() / ".voice-kelvra" / "last_custom_hotwords.txt";
  EXPECT_EQ(kelvra::recognizers::custom_hotwords_path(), custom);

  // Without the folder the write fails: no hotwords file, nothing logged, creation goes on.
  {
    kelvra::testing::ScopedLogCapture log;
    EXPECT_EQ(created(with_hotwords("kelvra :2.0\n")).hotwords_file, "");
    EXPECT_TRUE(log.matching("custom hotwords").empty());
    EXPECT_FALSE(fs::exists(custom));
  }

  fs::create_directories(custom.parent_path());
  // The old text has 28 bytes and the new one 19. Writing over it without replacing the whole file
  // would leave 9 old bytes at the end, which the exact comparison below would find.
  touch(custom, "an older list that is longer");
  fe::reset();
  kelvra::testing::ScopedLogCapture log;
  EXPECT_EQ(created(with_hotwords("kelvra :2.0\nnuvrel\n")).hotwords_file, custom.string());
  EXPECT_EQ(read_written(custom), "kelvra :2.0\nnuvrel\n");
  EXPECT_EQ(log.matching("DEBUG [streaming]: Using custom hotwords list at " + custom.string()).size(), 1U);
  EXPECT_EQ(fs::directory_iterator(custom.parent_path()) == fs::directory_iterator(), false);
  std::size_t files = 0;
  // Counts whatever is in the folder, so a leftover under any name makes the number larger than
  // one.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(custom.parent_path())) ++files;
  EXPECT_EQ(files, 1U);  // no temporary left behind
}

TEST_F(StreamingConfig, AnEngineRefusalReadsAsTheWholeChain) {
  // The binding puts its own prefix before the engine's reason, and create_online_recognizer puts
  // another before that. No hotwords are set, so the refusal is not retried.
  fe::fail_next_create("the manifest names no acoustic model");
  auto r = create_online_recognizer(model_, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            "Failed to create OnlineRecognizer: Failed to create online recognizer: the manifest names no acoustic "
            "model");
  // A refusal without a reason still gives a full message, with a fixed text in the reason's
  // place.
  fe::fail_next_create(std::nullopt);
  EXPECT_EQ(create_online_recognizer(model_, {}).error(),
            "Failed to create OnlineRecognizer: Failed to create online recognizer: no error details available");
}

// An engine that refuses hotwords (it cannot favour words) still gives a recogniser: the
// configuration says in the log that the hotwords are not used and creates it without them.
TEST_F(StreamingConfig, HotwordsTheEngineRefusesAreDroppedWithAWarning) {
  const fs::path auto_file = folder_ / "hotwords.txt";
  touch(auto_file);
  fe::fail_next_create("hotwords are not supported");
  kelvra::testing::ScopedLogCapture log;
  auto r = create_online_recognizer(model_, with_hotwords());
  ASSERT_TRUE(r.has_value()) << r.error();
  const auto seen = fe::online_configs();
  // The refused attempt is recorded too: first with the hotwords file, then without it. The
  // refusal applies to the first attempt only, so the second succeeds.
  ASSERT_EQ(seen.size(), 2U);
  EXPECT_EQ(seen[0].hotwords_file, auto_file.string());
  EXPECT_EQ(seen[1].hotwords_file, "");
  EXPECT_EQ(log.matching("WARNING [streaming]: Hotwords not used, the engine refused them: Failed to create online "
                         "recognizer: hotwords are not supported")
                .size(),
            1U);
  // Without hotwords a refusal is the error, with no second attempt.
  fe::reset();
  fe::fail_next_create("no model");
  EXPECT_FALSE(create_online_recognizer(model_, {}).has_value());
  EXPECT_EQ(fe::online_configs().size(), 1U);
}

TEST(FinalModelPath, IsTheFileUnderModelsAsrAndIsLogged) {
  kelvra::testing::TempDataRoot root;
  kelvra::recognizers::ModelInfo m;
  m.id = "tolva-en";
  // Despite its name, this field supplies the file name at the end of the path. Nothing is created
  // there, as only the path is put together.
  m.directory_name = "en.data";
  kelvra::testing::ScopedLogCapture log;
  const auto path = kelvra::recognizers::final_model_path(m);
  EXPECT_EQ(path.filename(), "en.data");
  EXPECT_EQ(path.parent_path().filename(), "asr");
  EXPECT_EQ(path.parent_path().parent_path().filename(), "models");
  const auto lines = log.matching("DEBUG [models]: Final model path for 'tolva-en' = " + path.string());
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].target, "nuvrel_kelvra::models");
  EXPECT_EQ(lines[0].level, kelvra::core::LogLevel::Info);
}
