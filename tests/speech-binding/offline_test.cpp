// The offline recogniser, the streaming-offline decoder and the voice-activity detector over
// the fake engine.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "speech-binding/offline_tolva.hpp"
#include "speech-binding/streaming_offline.hpp"
#include "speech-binding/ten_vad.hpp"
#include "support/fake_speech_engine.hpp"

namespace sb = kelvra::speech_binding;
namespace fe = kelvra::testing::fake_engine;

namespace {

// The fake engine keeps its recorded calls, configurations and prepared answers outside the tests.
// Resetting it before and after each test keeps one test from seeing what another left, and lets
// the checks count calls from zero.
class OfflineBinding : public ::testing::Test {
 protected:
  void SetUp() override { fe::reset(); }
  void TearDown() override { fe::reset(); }
};

// Sets the model path alone, so whatever else reaches the engine comes from defaults or from the
// binding.
sb::TolvaOfflineRecognizerConfig config_with_model() {
  sb::TolvaOfflineRecognizerConfig c;
  c.model = "/models/asr/en-offline.data";
  return c;
}

// Notes its own release in the engine's call list.
struct ReleaseProbe {
  // Writing into the engine's own call list puts the release in one sequence with the engine
  // calls, which is what lets a test compare their order.
  ~ReleaseProbe() { fe::note("callback released"); }
};

}  // namespace

// Checks the defaults of the configuration first, then what the engine was handed for three
// variants of it. The two can differ: debug is false in the configuration but arrives as 1.
TEST_F(OfflineBinding, DefaultsAndWhatReachesTheEngine) {
  const sb::TolvaOfflineRecognizerConfig d;
  EXPECT_EQ(d.model, "");
  EXPECT_EQ(d.decoding_method, "greedy_search");
  EXPECT_FALSE(d.vad_model.has_value());
  EXPECT_EQ(d.provider, "cpu");
  EXPECT_EQ(d.num_threads, 1);
  EXPECT_EQ(d.sample_rate, 16000);
  EXPECT_EQ(d.feature_dim, 80);
  EXPECT_FALSE(d.debug);

  auto plain = config_with_model();
  ASSERT_TRUE(sb::TolvaOfflineRecognizer::create(plain).has_value());
  auto with_vad = config_with_model();
  with_vad.vad_model = "/models/vad/silero.onnx";
  // With no provider set, the engine still receives "cpu".
  with_vad.provider.reset();
  ASSERT_TRUE(sb::TolvaOfflineRecognizer::create(with_vad).has_value());
  auto empty_vad = config_with_model();
  // An empty path counts as no voice-activity model: the engine sees the field as absent, not as
  // empty text.
  empty_vad.vad_model = "";
  ASSERT_TRUE(sb::TolvaOfflineRecognizer::create(empty_vad).has_value());

  // Configurations are recorded in order of creation: plain, with the model, with the empty path.
  const auto seen = fe::offline_configs();
  ASSERT_EQ(seen.size(), 3U);
  const auto& c = seen[0];
  EXPECT_EQ(c.model, "/models/asr/en-offline.data");
  EXPECT_EQ(c.sample_rate, 16000);
  EXPECT_EQ(c.feature_dim, 80);
  EXPECT_EQ(c.num_threads, 1);
  EXPECT_EQ(c.debug, 1);  // always on for this recogniser
  EXPECT_EQ(c.provider, "cpu");
  EXPECT_EQ(c.decoding_method, "greedy_search");
  EXPECT_EQ(c.max_active_paths, 4);
  EXPECT_FLOAT_EQ(c.hotwords_score, 1.5F);
  EXPECT_FALSE(c.vad_model.has_value());
  // These five texts have no value in this configuration and must arrive as absent, not as empty
  // strings.
  for (const auto* t : {&c.tokens, &c.model_type, &c.hotwords_file, &c.rule_fsts, &c.rule_fars})
    EXPECT_FALSE(t->has_value());
  EXPECT_EQ(c.blank_penalty, 0.0F);
  EXPECT_EQ(seen[1].vad_model, "/models/vad/silero.onnx");
  EXPECT_EQ(seen[1].provider, "cpu");
  EXPECT_FALSE(seen[2].vad_model.has_value());
}

// The engine's detail goes both to standard error and into the returned error, each with its own
// wording.
TEST_F(OfflineBinding, CreationFailureWritesTheDetailToStandardErrorFirst) {
  fe::fail_next_create("no such model");
  ::testing::internal::CaptureStderr();
  auto r = sb::TolvaOfflineRecognizer::create(config_with_model());
  // Ends the capture as well as returning the text, so it comes before the checks that may leave
  // the test.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Failed to create offline Tolva recognizer: no such model");
  EXPECT_EQ(err, "[offline_tolva] recognizer creation failed: no such model\n");

  // No value here means that the engine has no error text to give; the binding then fills in a
  // fixed phrase. The output is captured again just to keep it out of the test log.
  fe::fail_next_create(std::nullopt);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(sb::TolvaOfflineRecognizer::create(config_with_model()).error(),
            "Failed to create offline Tolva recognizer: no error details available");
  ::testing::internal::GetCapturedStderr();
}

// The engine's count decides how many tokens and timestamps are copied, and each list may be
// missing independently of the other. Both the lists and the texts have to come through as empty,
// not as errors.
TEST_F(OfflineBinding, ResultConversion) {
  auto r = sb::TolvaOfflineRecognizer::create(config_with_model());
  ASSERT_TRUE(r.has_value());
  const std::vector<float> samples(16000, 0.0F);

  // Count 3 with no timestamps: three tokens, no timestamps; null strings give empty texts.
  fe::set_offline_result(fe::OfflineResult{std::nullopt, std::nullopt, std::nullopt, {" one", " two", " three"}, false,
                                           std::nullopt, 3});
  auto a = r->decode_with_overlap(16000, samples);
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_EQ(a->tokens, (std::vector<std::string>{" one", " two", " three"}));
  EXPECT_TRUE(a->timestamps.empty());
  EXPECT_EQ(a->text, "");
  EXPECT_EQ(a->lang, "");
  EXPECT_EQ(a->json, "");

  // Timestamps with no token area; and count 0 with both set gives neither.
  fe::set_offline_result(fe::OfflineResult{"one two", "en", "{}", {"a", "b"}, true, std::vector<float>{0.5F, 0.9F}, 2});
  // The count is 2 and the timestamps are there, so both are copied, while the missing token area
  // leaves the tokens empty.
  auto b = r->decode_with_overlap(16000, samples);
  EXPECT_EQ(b->timestamps, (std::vector<float>{0.5F, 0.9F}));
  EXPECT_TRUE(b->tokens.empty());
  EXPECT_EQ(b->text, "one two");
  EXPECT_EQ(b->lang, "en");
  EXPECT_EQ(b->json, "{}");
  // Both lists hold an item, but a count of 0 means neither may be read.
  fe::set_offline_result(fe::OfflineResult{"x", "", "", {"a"}, false, std::vector<float>{0.5F}, 0});
  auto c = r->decode_with_overlap(16000, samples);
  EXPECT_TRUE(c->timestamps.empty());
  EXPECT_TRUE(c->tokens.empty());

  // Three decodes must be matched by three destroyed results, including the one whose texts were
  // null; a lower number would mean a leak.
  const auto calls = fe::calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "DecodeOfflineStreamWithOverlap(1)"), 3);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "DestroyOfflineRecognizerResult"), 3);
}

// Separates two cases that look alike: no samples is a success with empty fields, while no result
// from the engine is an error.
TEST_F(OfflineBinding, NoSamplesGiveAnEmptyResultWithoutTheEngineAndANullResultIsAnError) {
  auto r = sb::TolvaOfflineRecognizer::create(config_with_model());
  ASSERT_TRUE(r.has_value());
  auto empty = r->decode_with_overlap(16000, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->text, "");
  EXPECT_EQ(empty->lang, "");
  EXPECT_EQ(empty->json, "");
  EXPECT_TRUE(empty->timestamps.empty());
  EXPECT_TRUE(empty->tokens.empty());
  const auto calls = fe::calls();
  // The decode call must be absent from the list, which shows that the empty result was made
  // without the engine.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "DecodeOfflineStreamWithOverlap(1)"), 0);

  // Makes the engine answer with a null result. The error then names the engine function that gave
  // it.
  fe::set_offline_result(std::nullopt);
  const std::vector<float> samples(10, 0.0F);
  EXPECT_EQ(r->decode_with_overlap(16000, samples).error(), "SherpaOnnxDecodeOfflineStreamWithOverlap returned null");
}

TEST_F(OfflineBinding, StreamingDecoderFollowsDebugCallsBackAndStopsWhenAsked) {
  auto off = config_with_model();
  // The callback refers to both vectors, so they are declared before the decoder and outlive it.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> seen_numbers;
  std::vector<std::string> texts;
  auto d = sb::StreamingOfflineDecoder::create(off, [&](std::uint32_t a, std::uint32_t b, sb::OfflineRecognizerResult r) {
    seen_numbers.emplace_back(a, b);
    texts.push_back(r.text);
    // True after the first call, when one entry is stored, and false after the second, which asks
    // the decoder to stop.
    return seen_numbers.size() < 2;
  });
  ASSERT_TRUE(d.has_value()) << d.error();
  auto on = config_with_model();
  // This decoder passes the debug setting through, 0 or 1, unlike the recogniser above, which
  // turns it on regardless.
  on.debug = true;
  ASSERT_TRUE(sb::StreamingOfflineDecoder::create(on, [](auto, auto, auto) { return true; }).has_value());
  const auto configs = fe::offline_configs();
  ASSERT_EQ(configs.size(), 2U);
  EXPECT_EQ(configs[0].debug, 0);
  EXPECT_EQ(configs[1].debug, 1);
  EXPECT_EQ(configs[0].max_active_paths, 4);

  fe::set_offline_result(fe::OfflineResult{"part", "", "", {}, false, std::nullopt, std::nullopt});
  // One second of audio at 16000 samples per second. Two pieces therefore bring the numbers (1,
  // 1000) and (2, 2000): the first counts the calls, the second grows by 1000 per second of audio.
  const std::vector<float> piece(16000, 0.0F);
  EXPECT_TRUE(d->accept(16000, piece));
  EXPECT_FALSE(d->accept(16000, piece));  // the callback answered false
  EXPECT_EQ(seen_numbers, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 1000}, {2, 2000}}));
  EXPECT_EQ(texts, (std::vector<std::string>{"part", "part"}));

  // Finishing still returns a full result, even though the callback has already asked to stop.
  fe::set_offline_result(fe::OfflineResult{"whole", "en", "{}", {" whole"}, false, std::vector<float>{0.1F}, 1});
  auto whole = d->finish();
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->text, "whole");
  EXPECT_EQ(whole->tokens, std::vector<std::string>{" whole"});
  fe::set_offline_result(std::nullopt);
  EXPECT_EQ(d->finish().error(), "SherpaOnnxStreamingOfflineFinish returned null");
}

// The callback has to outlive the engine's decoder, which may call it for as long as it exists.
// The probe shows when the callback is really let go.
TEST_F(OfflineBinding, DecoderIsDestroyedBeforeItsCallbackAndAFailedCreationReleasesItAtOnce) {
  {
    auto probe = std::make_shared<ReleaseProbe>();
    // The probe is moved into the callback, so no reference stays outside and its release marks
    // the end of the callback itself.
    auto d = sb::StreamingOfflineDecoder::create(config_with_model(), [p = std::move(probe)](auto, auto, auto) { return true; });
    ASSERT_TRUE(d.has_value());
    // Leaves two decoder objects to go out of scope, of which just one may still own the engine's
    // decoder.
    sb::StreamingOfflineDecoder moved = std::move(*d);
  }
  auto calls = fe::calls();
  // Exactly three entries: a second destroy from the moved-from object would make it four.
  // Checking the size first also keeps the indexing below in range.
  ASSERT_EQ(calls.size(), 3U);
  EXPECT_EQ(calls[1], "DestroyStreamingOfflineDecoder");
  EXPECT_EQ(calls[2], "callback released");

  fe::reset();
  // The engine's detail does not appear in this error, which is a fixed text.
  fe::fail_next_create("ignored");
  auto probe = std::make_shared<ReleaseProbe>();
  auto failed = sb::StreamingOfflineDecoder::create(config_with_model(), [p = std::move(probe)](auto, auto, auto) { return true; });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Failed to create StreamingOfflineDecoder (null pointer)");
  calls = fe::calls();
  // The failed result is still in scope here, so the callback was released during creation and is
  // not held by the error.
  EXPECT_EQ(calls.back(), "callback released");
}

// Compares the settings that reach the engine with those given, then checks detection and creation
// errors. The buffer length is passed separately from the configuration.
TEST_F(OfflineBinding, VoiceActivityDetector) {
  sb::TenVadConfig c;
  c.model = "/models/vad/ten_vad.onnx";
  c.threshold = 0.5F;
  c.min_silence_duration = 0.3F;
  c.min_speech_duration = 0.25F;
  c.max_speech_duration = 30.0F;
  c.sample_rate = 16000;
  c.window_size = 256;
  // The fake reports speech from 512 samples on, which is two windows of 256.
  fe::set_vad_speech_after(512);
  auto v = sb::TenVad::create(c, 60.0F);
  ASSERT_TRUE(v.has_value()) << v.error();
  const auto seen = fe::vad_configs().at(0);
  // The engine's configuration has places for two models; the other one must stay absent when this
  // detector is used.
  EXPECT_FALSE(seen.silero_model.has_value());
  EXPECT_EQ(seen.model, "/models/vad/ten_vad.onnx");
  EXPECT_EQ(seen.provider, "cpu");
  EXPECT_EQ(seen.num_threads, 1);
  EXPECT_EQ(seen.debug, 0);
  EXPECT_FLOAT_EQ(seen.threshold, 0.5F);
  EXPECT_FLOAT_EQ(seen.min_silence_duration, 0.3F);
  EXPECT_FLOAT_EQ(seen.min_speech_duration, 0.25F);
  EXPECT_FLOAT_EQ(seen.max_speech_duration, 30.0F);
  EXPECT_EQ(seen.window_size, 256);
  EXPECT_EQ(seen.sample_rate, 16000);
  EXPECT_FLOAT_EQ(seen.buffer_size_in_seconds, 60.0F);

  // The first window brings the total to 256, below the limit, so nothing is detected. The second
  // reaches 512 and detection turns true, which shows that both windows went to the same detector.
  v->accept_waveform(std::vector<float>(256, 0.0F));
  EXPECT_FALSE(v->detected());
  v->accept_waveform(std::vector<float>(256, 0.0F));
  EXPECT_TRUE(v->detected());

  // An engine that gives no detector is an error with its last-error text.
  fe::fail_next_create("ten_vad.onnx is not a model");
  EXPECT_EQ(sb::TenVad::create(c, 60.0F).error(), "Failed to create voice activity detector: ten_vad.onnx is not a model");
  // Without an error text from the engine, the same fixed phrase follows the prefix as for the
  // recogniser.
  fe::fail_next_create(std::nullopt);
  EXPECT_EQ(sb::TenVad::create(c, 60.0F).error(),
            "Failed to create voice activity detector: no error details available");
}
