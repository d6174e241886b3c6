// The streaming recogniser and the file loop over the real engine, on about 20 s of festival's
// speech: several sentences with pauses, at 16 kHz as the live service and the file thread
// feed them.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "audio/resampler.hpp"
#include "engine_models.hpp"
#include "recognizers/streaming_config.hpp"
#include "recognizers/streaming_recognizer.hpp"
#include "recognizers/transcribe.hpp"
#include "speech_audio.hpp"
#include "support/temp_data_root.hpp"

namespace kt = kelvra::testing;
using namespace kelvra::recognizers;

namespace {

constexpr std::uint32_t kRate = 16000;
constexpr std::size_t kChunk = 1600;

struct Speech {
  std::vector<float> samples;
  std::vector<kt::SpokenSentence> sentences;
  std::vector<std::string> texts;
};

// The sentences of the spoken list that fit in 20 s, each with the pause after it.
const Speech& speech() {
  static const Speech s = [] {
    Speech out;
    const auto& all = kt::spoken_sentences();
    if (all.samples.empty()) return out;
    auto resampled = kelvra::audio::resample_cubic(all.samples, static_cast<std::uint32_t>(all.sample_rate), kRate);
    EXPECT_TRUE(resampled.has_value());
    if (!resampled) return out;
    double cut = 0;
    for (std::size_t i = 0; i < all.sentences.size(); ++i) {
      const double after = all.sentences[i].end + 1.5;
      if (after > 20.0) break;
      out.sentences.push_back(all.sentences[i]);
      out.texts.push_back(kt::test_sentences()[i]);
      cut = after;
    }
    const auto n = std::min(resampled->size(), static_cast<std::size_t>(cut * kRate));
    out.samples.assign(resampled->begin(), resampled->begin() + static_cast<std::ptrdiff_t>(n));
    return out;
  }();
  return s;
}

std::shared_ptr<const kelvra::speech_binding::OnlineRecognizer> grammar_model() {
  kelvra::records::StreamingParams params;
  params.rule2_min_trailing_silence = 0.8F;
  auto r = create_online_recognizer(kt::grammar_model_file(), params);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  return r ? std::move(*r) : nullptr;
}

class StreamingEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(speech().sentences.size(), 4u);
    model = grammar_model();
    ASSERT_TRUE(model);
  }
  kt::TempDataRoot root;
  std::shared_ptr<const kelvra::speech_binding::OnlineRecognizer> model;
};

// Pauses reported by voice activity end the utterances: each ends once, with its whole
// sentence, and its engine times less the padding fed before it fall on the spoken sentence.
TEST_F(StreamingEngine, VoiceActivityPausesEndOneUtterancePerSentence) {
  const auto& s = speech();
  StreamingRecognizer r(model, nullptr);
  r.set_vad_endpointing(true);
  ASSERT_TRUE(r.start_stream());
  auto flag = r.voice_activity_flag();

  struct Final {
    std::string events, text;
    double first = 0, last = 0;
  };
  std::vector<Final> finals;
  for (std::size_t at = 0; at < s.samples.size(); at += kChunk) {
    const std::size_t n = std::min(kChunk, s.samples.size() - at);
    const double from = static_cast<double>(at) / kRate, to = static_cast<double>(at + n) / kRate;
    // What the service's own detector would hear in this chunk.
    flag->store(std::ranges::any_of(s.sentences, [&](const auto& x) { return from < x.end && to > x.start; }));
    auto a = r.accept_waveform(kRate, std::span(s.samples).subspan(at, n));
    ASSERT_TRUE(a.has_value()) << a.error();
    if (!a->final_text) continue;
    Final f{a->events, *a->final_text};
    ASSERT_TRUE(a->final_json) << f.text;
    const auto times = parse_result_timestamps(*a->final_json);
    ASSERT_TRUE(times.valid) << *a->final_json;
    f.first = times.first - a->padding_offset_secs;
    f.last = times.last - a->padding_offset_secs;
    finals.push_back(f);
  }
  EXPECT_EQ(r.flush_stream(), std::nullopt);

  std::vector<std::string> texts;
  for (const auto& f : finals) texts.push_back(f.text);
  EXPECT_EQ(texts, s.texts);
  ASSERT_EQ(finals.size(), s.sentences.size());
  for (std::size_t i = 0; i < finals.size(); ++i) {
    EXPECT_EQ(finals[i].events, "<VAD> <ENDPOINT>") << i;
    // The first word begins just after the spoken sentence does; the padding of the earlier
    // pauses (0.1 s each) would push it out by now.
    EXPECT_GE(finals[i].first, s.sentences[i].start - 0.1) << i;
    EXPECT_LE(finals[i].first, s.sentences[i].start + 0.3) << i;
    EXPECT_LE(finals[i].last, s.sentences[i].end) << i;
    EXPECT_LT(finals[i].first, finals[i].last) << i;
  }
  // The record of the final results, one line each.
  std::ifstream record(transcript_log_path("VAD"));
  std::size_t lines = 0;
  for (std::string line; std::getline(record, line);) ++lines;
  EXPECT_EQ(lines, finals.size());
}

// The file loop on the engine's own endpoints: one segment per sentence, in order, timed on
// the audio from the result JSON, with words.
TEST_F(StreamingEngine, TheFileLoopGivesOneTimedSegmentPerSentence) {
  const auto& s = speech();
  Transcriber transcriber(ModelInfo{}, std::make_shared<StreamingRecognizer>(model, nullptr));
  std::vector<double> reports;
  auto result = transcribe_samples(transcriber, s.samples, kRate, kelvra::records::TranscriptSource::Local,
                                   std::string("Audio File"), [&](double f) { reports.push_back(f); });
  ASSERT_TRUE(result.has_value()) << result.error();
  const auto& segments = *result;

  std::vector<std::string> texts;
  for (const auto& seg : segments) texts.push_back(seg.text);
  EXPECT_EQ(texts, s.texts);
  ASSERT_EQ(segments.size(), s.sentences.size());
  double previous_end = 0;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& seg = segments[i];
    EXPECT_GT(seg.start_time, previous_end) << i;
    EXPECT_GE(seg.start_time, s.sentences[i].start - 0.1) << i;
    EXPECT_LE(seg.start_time, s.sentences[i].start + 0.3) << i;
    EXPECT_LE(seg.end_time, s.sentences[i].end) << i;
    EXPECT_LT(seg.start_time, seg.end_time) << i;
    ASSERT_FALSE(seg.word_timestamps.empty()) << i;
    EXPECT_EQ(seg.word_timestamps.front().second, seg.start_time) << i;
    EXPECT_EQ(seg.source_app, "Audio File");
    previous_end = seg.end_time;
  }
  EXPECT_EQ(reports.size(), (s.samples.size() + 10 * kChunk - 1) / (10 * kChunk));
}

}  // namespace
