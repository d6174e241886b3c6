// The online recogniser and stream over the fake engine: what reaches the engine, the error
// texts, and that results are copied out and released.

#include <gtest/gtest.h>

#include <algorithm>

#include "speech-binding/debug_form.hpp"
#include "speech-binding/online.hpp"
#include "speech-binding/utils.hpp"
#include "support/fake_speech_engine.hpp"

namespace sb = kelvra::speech_binding;
namespace fe = kelvra::testing::fake_engine;

namespace {

// Clears the fake engine on both sides of each test, because its call log, recorded configs,
// script and armed failures outlive a test body. The tests count calls exactly, so leftovers would
// change their numbers.
class OnlineBinding : public ::testing::Test {
 protected:
  void SetUp() override { fe::reset(); }
  void TearDown() override { fe::reset(); }
};

// Sets every field except provider, modeling_unit, bpe_vocab and hotwords_file, which stay absent
// so that tests can check how missing texts are passed on or printed. The three rule values
// differ, so two swapped fields would fail the comparison.
sb::OnlineRecognizerConfig full_config() {
  sb::OnlineRecognizerConfig c;
  c.model_path = "/models/asr/en.data";
  c.tokens = "/models/asr/tokens.txt";
  c.sample_rate = 16000;
  c.feature_dim = 80;
  c.num_threads = 2;
  c.decoding_method = "modified_beam_search";
  c.enable_endpoint = true;
  c.rule1_min_trailing_silence = 2.4F;
  c.rule2_min_trailing_silence = 1.2F;
  c.rule3_min_utterance_length = 20.0F;
  c.max_active_paths = 4;
  c.hotwords_score = 1.5F;
  c.debug = true;
  return c;
}

// Compares whole names, so GetOnlineStreamResultAsJson does not add to the count of
// GetOnlineStreamResult.
std::size_t count_calls(const std::string& name) {
  const auto calls = fe::calls();
  return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), name));
}

}  // namespace

TEST_F(OnlineBinding, AbsentOptionalTextsReachTheEngineAsDefaultsNeverNull) {
  auto r = sb::OnlineRecognizer::create(full_config());
  ASSERT_TRUE(r.has_value()) << r.error();
  const auto seen = fe::online_configs();
  ASSERT_EQ(seen.size(), 1U);
  const auto& c = seen[0];
  EXPECT_EQ(c.provider, "cpu");
  EXPECT_EQ(c.modeling_unit, "");
  EXPECT_EQ(c.bpe_vocab, "");
  EXPECT_EQ(c.hotwords_file, "");
  // The fields the binding sets.
  EXPECT_EQ(c.model, "/models/asr/en.data");
  EXPECT_EQ(c.tokens, "/models/asr/tokens.txt");
  EXPECT_EQ(c.sample_rate, 16000);
  EXPECT_EQ(c.feature_dim, 80);
  EXPECT_EQ(c.num_threads, 2);
  EXPECT_EQ(c.debug, 1);
  EXPECT_EQ(c.decoding_method, "modified_beam_search");
  EXPECT_EQ(c.max_active_paths, 4);
  EXPECT_EQ(c.enable_endpoint, 1);
  EXPECT_FLOAT_EQ(c.rule1, 2.4F);
  EXPECT_FLOAT_EQ(c.rule2, 1.2F);
  EXPECT_FLOAT_EQ(c.rule3, 20.0F);
  EXPECT_FLOAT_EQ(c.hotwords_score, 1.5F);
  // Everything else stays null or zero.
  for (const auto* t : {&c.encoder, &c.decoder, &c.joiner, &c.model_type, &c.tokens_buf, &c.hotwords_buf, &c.rule_fsts,
                        &c.rule_fars})
    EXPECT_FALSE(t->has_value());
  EXPECT_EQ(c.tokens_buf_size, 0);
  EXPECT_EQ(c.hotwords_buf_size, 0);
  EXPECT_EQ(c.blank_penalty, 0.0F);
}

TEST_F(OnlineBinding, PresentOptionalTextsArePassedAsGiven) {
  auto config = full_config();
  config.provider = "cuda";
  config.modeling_unit = "bpe";
  config.bpe_vocab = "/m/bpe.model";
  config.hotwords_file = "/m/hotwords.txt";
  config.debug = false;
  config.enable_endpoint = false;
  ASSERT_TRUE(sb::OnlineRecognizer::create(config).has_value());
  const auto c = fe::online_configs().at(0);
  EXPECT_EQ(c.provider, "cuda");
  EXPECT_EQ(c.modeling_unit, "bpe");
  EXPECT_EQ(c.bpe_vocab, "/m/bpe.model");
  EXPECT_EQ(c.hotwords_file, "/m/hotwords.txt");
  EXPECT_EQ(c.debug, 0);
  EXPECT_EQ(c.enable_endpoint, 0);
}

TEST_F(OnlineBinding, CreationFailureCarriesTheEnginesDetailOrSaysThereIsNone) {
  fe::fail_next_create(std::nullopt);
  auto none = sb::OnlineRecognizer::create(full_config());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "Failed to create online recognizer: no error details available");

  fe::fail_next_create("");  // an empty text counts as none
  EXPECT_EQ(sb::OnlineRecognizer::create(full_config()).error(),
            "Failed to create online recognizer: no error details available");

  fe::fail_next_create("model file is damaged");
  EXPECT_EQ(sb::OnlineRecognizer::create(full_config()).error(),
            "Failed to create online recognizer: model file is damaged");
}

TEST_F(OnlineBinding, ATextWithANulFailsBeforeTheEngineIsCalled) {
  // The unary plus turns each lambda into a plain function pointer, since the braced list needs
  // one common type. The explicit lengths carry the NUL into the string: /m/a, the NUL and b.data
  // make 11 characters, where the literal alone would stop after 4.
  for (auto change : {+[](sb::OnlineRecognizerConfig& c) { c.model_path = std::string("/m/a\0b.data", 11); },
                      +[](sb::OnlineRecognizerConfig& c) { c.tokens = std::string("t\0", 2); },
                      +[](sb::OnlineRecognizerConfig& c) { c.hotwords_file = std::string("h\0w", 3); }}) {
    // Empties the call log each round, so the check below speaks for this config alone.
    fe::reset();
    auto config = full_config();
    change(config);
    auto r = sb::OnlineRecognizer::create(config);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "text contains a NUL character and cannot be passed to the speech engine");
    EXPECT_TRUE(fe::calls().empty());
  }
}

TEST_F(OnlineBinding, StreamForwardsToTheEngineAndReleasesEveryResult) {
  // The script holds back its text and endpoint until 1600 samples have come in. Two chunks of 800
  // reach that with the second one, so the first decode must still show no text and no endpoint.
  fe::set_online_script({{1600, "hello world", true, R"({"text":"hello world","tokens":[" hello"," world"]})"}});
  auto r = sb::OnlineRecognizer::create(full_config());
  ASSERT_TRUE(r.has_value());
  auto s = r->create_stream();
  ASSERT_TRUE(s.has_value());
  std::vector<float> chunk(800, 0.0F);
  s->accept_waveform(16000, chunk);
  ASSERT_TRUE(s->is_ready());
  s->decode();
  EXPECT_FALSE(s->is_endpoint());
  EXPECT_EQ(s->result(), "");
  s->accept_waveform(16000, chunk);
  s->decode();
  EXPECT_FALSE(s->is_ready());
  EXPECT_TRUE(s->is_endpoint());
  EXPECT_EQ(s->result(), "hello world");
  EXPECT_EQ(s->result_json(), R"({"text":"hello world","tokens":[" hello"," world"]})");
  s->reset();
  EXPECT_FALSE(s->is_endpoint());
  s->input_finished();
  // Gets are compared with destroys instead of fixed numbers: each result taken must be released,
  // including the empty one read before the endpoint.
  EXPECT_EQ(count_calls("GetOnlineStreamResult"), count_calls("DestroyOnlineRecognizerResult"));
  EXPECT_EQ(count_calls("GetOnlineStreamResultAsJson"), count_calls("DestroyOnlineStreamResultJson"));
  EXPECT_EQ(count_calls("OnlineStreamInputFinished"), 1U);
}

TEST_F(OnlineBinding, EachEngineObjectIsDestroyedOnceWhateverIsMoved) {
  {
    auto r = sb::OnlineRecognizer::create(full_config());
    ASSERT_TRUE(r.has_value());
    {
      // The inner block ends the lives of s, moved and again before the count. Two of the three
      // wrappers were moved from by then and must not destroy the engine's stream again.
      auto s = r->create_stream();
      ASSERT_TRUE(s.has_value());
      sb::OnlineStream moved = std::move(*s);
      sb::OnlineStream again = std::move(moved);
    }
    EXPECT_EQ(count_calls("DestroyOnlineStream"), 1U);
    sb::OnlineRecognizer moved = std::move(*r);
  }
  EXPECT_EQ(count_calls("DestroyOnlineRecognizer"), 1U);
}

TEST_F(OnlineBinding, StreamCreationFailure) {
  auto r = sb::OnlineRecognizer::create(full_config());
  ASSERT_TRUE(r.has_value());
  // Armed only now, after the recogniser exists, so that the stream's creation is the one that
  // fails. The engine's text must not show up in the stream error.
  fe::fail_next_create("ignored");
  auto s = r->create_stream();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), "Failed to create online stream");
}

TEST_F(OnlineBinding, EngineTextsBecomeUtf8WithReplacementCharacters) {
  // At 0 samples the result is there without any audio. C3 A9 is valid UTF-8 and stays, FF never
  // occurs in UTF-8, and E2 82 lacks its third byte and becomes one replacement character, not
  // two. The literal is split before b because the hex escape would otherwise take it as a further
  // digit.
  fe::set_online_script({{0, "caf\xC3\xA9 a\xFF" "b", true, "{\"text\":\"\xE2\x82\"}"}});
  auto r = sb::OnlineRecognizer::create(full_config());
  auto s = r->create_stream();
  EXPECT_EQ(s->result(), "caf\xC3\xA9 a\xEF\xBF\xBD" "b");
  EXPECT_EQ(s->result_json(), "{\"text\":\"\xEF\xBF\xBD\"}");
  EXPECT_EQ(sb::from_engine_string(nullptr), "");
}

TEST_F(OnlineBinding, DebugFormListsTheFieldsInOrder) {
  auto c = full_config();
  c.bpe_vocab = "/m/b\"pe";
  // An absent optional prints as None, a present one as Some with its quote escaped. Floats keep
  // their short form, 2.4 without the extra digits of a widened double, and 20 keeps its .0.
  EXPECT_EQ(sb::debug_form(c),
            "OnlineRecognizerConfig { model_path: \"/models/asr/en.data\", tokens: \"/models/asr/tokens.txt\", "
            "sample_rate: 16000, feature_dim: 80, num_threads: 2, provider: None, decoding_method: "
            "\"modified_beam_search\", enable_endpoint: true, rule1_min_trailing_silence: 2.4, "
            "rule2_min_trailing_silence: 1.2, rule3_min_utterance_length: 20.0, max_active_paths: 4, hotwords_file: "
            "None, hotwords_score: 1.5, modeling_unit: None, bpe_vocab: Some(\"/m/b\\\"pe\"), debug: true }");
}

// A text reads the same in every log line: DEL and the C1 controls escaped, a broken byte as
// the replacement character.
TEST(DebugForm, QuotesTextsAsTheLogDoes) {
  // The length of 7 keeps the NUL and the backslash after it. C2 85 is one character, U+0085,
  // while the lone FF is a broken byte.
  const std::string text("a\x7f\xC2\x85\xFF\0\\", 7);
  EXPECT_EQ(sb::DebugForm("T").field("s", text).finish(), "T { s: \"a\\u{7f}\\u{85}\xEF\xBF\xBD\\0\\\\\" }");
}
