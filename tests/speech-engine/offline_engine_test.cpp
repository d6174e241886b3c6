// The offline recogniser and the streaming-offline decoder with the real engine.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "engine_models.hpp"
#include "speech-binding/offline_tolva.hpp"
#include "speech-binding/streaming_offline.hpp"
#include "speech_audio.hpp"

namespace sb = kelvra::speech_binding;
namespace kt = kelvra::testing;

namespace {

std::string joined(const std::vector<std::string>& s) {
  std::string out;
  for (const auto& x : s) out += (out.empty() ? "" : " ") + x;
  return out;
}

sb::TolvaOfflineRecognizerConfig grammar_config() {
  sb::TolvaOfflineRecognizerConfig c;
  c.model = kt::grammar_model_file().string();
  return c;
}

void expect_words_in_order(const sb::OfflineRecognizerResult& r) {
  ASSERT_EQ(r.tokens.size(), r.timestamps.size());
  EXPECT_TRUE(std::is_sorted(r.timestamps.begin(), r.timestamps.end()));
}

}  // namespace

TEST(OfflineEngine, TheWholeRecordingDecodesToEverySentence) {
  const auto& speech = kt::spoken_sentences(0.8);
  ASSERT_FALSE(speech.samples.empty());
  ::testing::internal::CaptureStderr();  // this recogniser always writes its debug output
  auto r = sb::TolvaOfflineRecognizer::create(grammar_config());
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.has_value()) << r.error();
  auto result = r->decode_with_overlap(speech.sample_rate, speech.samples);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->text, joined(kt::test_sentences()));
  EXPECT_EQ(result->lang, "en");
  expect_words_in_order(*result);
  ASSERT_FALSE(result->timestamps.empty());
  EXPECT_NEAR(result->timestamps.front(), speech.sentences.front().start, 0.3);
}

TEST(OfflineEngine, TheStreamingDecoderCallsBackPerUtteranceAndStopsWhenAsked) {
  const auto& speech = kt::spoken_sentences(0.8);
  ASSERT_FALSE(speech.samples.empty());
  std::vector<std::string> parts;
  std::vector<std::uint32_t> counts;
  auto d = sb::StreamingOfflineDecoder::create(grammar_config(), [&](std::uint32_t n, std::uint32_t, sb::OfflineRecognizerResult r) {
    counts.push_back(n);
    parts.push_back(r.text);
    return true;
  });
  ASSERT_TRUE(d.has_value()) << d.error();
  // Fed in 3 s pieces, as a file decoder hands them over.
  const std::size_t piece = static_cast<std::size_t>(speech.sample_rate) * 3;
  for (std::size_t at = 0; at < speech.samples.size(); at += piece)
    ASSERT_TRUE(d->accept(speech.sample_rate, std::span(speech.samples).subspan(at, std::min(piece, speech.samples.size() - at))));
  auto whole = d->finish();
  ASSERT_TRUE(whole.has_value()) << whole.error();
  EXPECT_EQ(parts, kt::test_sentences());
  EXPECT_EQ(counts.front(), 1U);
  EXPECT_EQ(counts.back(), kt::test_sentences().size());
  EXPECT_EQ(whole->text, joined(kt::test_sentences()));
  expect_words_in_order(*whole);

  // A callback that answers false stops the decoder: accept reports it.
  int calls = 0;
  auto stopping = sb::StreamingOfflineDecoder::create(grammar_config(), [&](auto, auto, auto) { return ++calls < 2; });
  ASSERT_TRUE(stopping.has_value());
  bool accepted = true;
  for (std::size_t at = 0; at < speech.samples.size() && accepted; at += piece)
    accepted = stopping->accept(speech.sample_rate, std::span(speech.samples).subspan(at, std::min(piece, speech.samples.size() - at)));
  EXPECT_FALSE(accepted);
  EXPECT_EQ(calls, 2);
  auto partial = stopping->finish();
  ASSERT_TRUE(partial.has_value());
  EXPECT_EQ(partial->text, kt::test_sentences()[0] + " " + kt::test_sentences()[1]);
}

TEST(OfflineEngine, SpeechWithoutPausesIsCutIntoOverlappingWindowsWithoutLosingOrRepeatingWords) {
  // The list twice, sentence after sentence with no pause long enough to end an utterance:
  // about 40 s, so the decode has to cut it at 30 s, and each word must come out once.
  const auto& speech = kt::spoken_sentences(0.0);
  ASSERT_FALSE(speech.samples.empty());
  const auto from = static_cast<std::size_t>(0.5 * speech.sample_rate);
  std::vector<float> audio(speech.samples.begin() + static_cast<std::ptrdiff_t>(from), speech.samples.end());
  audio.insert(audio.end(), speech.samples.begin() + static_cast<std::ptrdiff_t>(from), speech.samples.end());
  ASSERT_GT(static_cast<double>(audio.size()) / speech.sample_rate, 32.0);

  sb::TolvaOfflineRecognizerConfig c;
  c.model = kt::word_loop_model_file().string();
  ::testing::internal::CaptureStderr();
  auto r = sb::TolvaOfflineRecognizer::create(c);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.has_value()) << r.error();
  auto result = r->decode_with_overlap(speech.sample_rate, audio);
  ASSERT_TRUE(result.has_value()) << result.error();
  // The first pass through the list ends before the cut, the second runs across it: a word
  // lost or repeated where the windows meet makes the two differ. (The word loop does not
  // recognise every word right, but it errs the same way on the same audio.)
  std::printf("[ engine   ] %s\n", result->text.c_str());
  const auto& words = result->tokens;
  ASSERT_FALSE(words.empty());
  ASSERT_EQ(words.size() % 2, 0U) << result->text;
  const std::vector<std::string> first(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(words.size() / 2));
  const std::vector<std::string> second(words.begin() + static_cast<std::ptrdiff_t>(words.size() / 2), words.end());
  EXPECT_EQ(first, second);
  expect_words_in_order(*result);
}
