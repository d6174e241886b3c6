// The file-transcription loop over a scripted recogniser, its progress reporters, and the
// result-JSON readers.

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "recognizers/speech_recognizer.hpp"
#include "recognizers/transcribe.hpp"
#include "support/recording_event_sink.hpp"

using namespace kelvra::recognizers;
using kelvra::records::TranscriptSource;

namespace {

// Closes an utterance in the scripted chunks; the flush gives the scripted tail.
class ScriptedRecognizer final : public SpeechRecognizer {
 public:
  // Keys count from zero, because accept_waveform looks up the counter's old value before
  // advancing it. finals[3] therefore fires on the fourth chunk, after 0.3 s of audio.
  std::map<std::size_t, std::pair<std::string, std::optional<std::string>>> finals;  // chunk → (text, json)
  std::optional<FlushResult> tail;
  std::size_t chunk = 0;
  std::vector<std::size_t> sizes;
  bool stopped = false;

  std::expected<void, std::string> start_stream() override { return {}; }
  // Records the size of each chunk and answers from the script. A chunk without an entry returns a
  // default AcceptResult, which is how a test says that no utterance closed there.
  std::expected<AcceptResult, std::string> accept_waveform(std::uint32_t, std::span<const float> s) override {
    sizes.push_back(s.size());
    AcceptResult r;
    if (auto it = finals.find(chunk++); it != finals.end()) {
      r.final_text = it->second.first;
      r.final_json = it->second.second;
    }
    return r;
  }
  std::expected<std::string, std::string> current_text() override { return std::string(); }
  std::string result_json() override { return {}; }
  std::expected<void, std::string> reset_stream() override { return {}; }
  void stop_stream() override { stopped = true; }
  // Stays empty unless a test sets tail, so runs without one get no closing segment from the
  // flush.
  std::optional<FlushResult> flush_with_result() override { return tail; }
  bool is_streaming() const override { return true; }
  void set_transcript_label(std::string) override {}
  std::optional<std::pair<bool, float>> check_turn(const std::string&) override { return std::nullopt; }
  void set_vad_endpointing(bool) override {}
  bool vad_endpointing() const override { return false; }
  void set_turn_detection(bool) override {}
  void set_forced_reset(bool) override {}
  void set_silence_threshold_ms(std::uint32_t) override {}
  void set_min_speech_duration(float) override {}
  void set_silence_padding_ms(std::uint32_t) override {}
  SharedFlag voice_activity_flag() override { return nullptr; }
};

// One transcription run with its own recogniser. rec must stay declared before transcriber, since
// members are initialised in declaration order and transcriber takes a copy of that pointer.
struct FileRun {
  std::shared_ptr<ScriptedRecognizer> rec = std::make_shared<ScriptedRecognizer>();
  Transcriber transcriber{ModelInfo{}, rec};
  std::vector<double> reports;
  // The audio is silence, so the text in the segments comes from the script alone. The
  // recogniser's chunk counter is not rewound here, so each run needs a fresh FileRun for its
  // finals to match.
  std::vector<kelvra::records::TranscriptSegment> go(std::size_t n) {
    std::vector<float> samples(n, 0.0F);
    auto r = transcribe_samples(transcriber, samples, 16000, TranscriptSource::Remote, std::string("App"),
                                [this](double f) { reports.push_back(f); });
    EXPECT_TRUE(r.has_value());
    return r.value_or(std::vector<kelvra::records::TranscriptSegment>{});
  }
};

TEST(TranscribeSamples, ProgressEveryTenChunks) {
  FileRun a;
  a.go(16000);
  // 16000 samples make ten chunks of 1600, numbered 0 to 9, and only chunk 0 reports. There is no
  // closing report of 1.0.
  EXPECT_EQ(a.reports, (std::vector<double>{0}));
  EXPECT_TRUE(a.rec->stopped);
  FileRun b;
  b.go(16001);
  // One sample more opens an eleventh chunk, number 10, which reports the share already done
  // before it: 16000 of 16001. That chunk carries the single leftover sample unpadded.
  EXPECT_EQ(b.reports, (std::vector<double>{0, 16000.0 / 16001.0}));
  EXPECT_EQ(b.rec->sizes.size(), 11u);
  EXPECT_EQ(b.rec->sizes.back(), 1u);
  FileRun c;
  c.go(0);
  // Without samples there is no first chunk, so not even the report of 0 is made.
  EXPECT_TRUE(c.reports.empty());
}

TEST(TranscribeSamples, SegmentsTakeJsonTimesOrChunkPositions) {
  FileRun run;
  run.rec->finals[3] = {"plain", std::nullopt};
  run.rec->finals[5] = {"timed", R"({"tokens":["▁hi"],"timestamps":[0.52,0.58]})"};
  run.rec->tail = FlushResult{"end", ""};
  auto segs = run.go(16000);
  ASSERT_EQ(segs.size(), 3u);
  // Without JSON the chunk's own position counts: chunk 3 starts at 3 × 1600 / 16000 = 0.3 s and
  // ends one chunk later, at 0.4 s.
  EXPECT_DOUBLE_EQ(segs[0].start_time, 0.3);
  EXPECT_DOUBLE_EQ(segs[0].end_time, 0.4);
  EXPECT_EQ(segs[0].source, TranscriptSource::Remote);
  EXPECT_EQ(segs[0].source_app, "App");
  // Chunk 5 lies at 0.5 to 0.6 s, so 0.52 and 0.58 can only be the first and last entries of the
  // JSON timestamps.
  EXPECT_DOUBLE_EQ(segs[1].start_time, 0.52);
  EXPECT_DOUBLE_EQ(segs[1].end_time, 0.58);
  // The leading "▁" marks the start of a word and is stripped from its text. The word takes the
  // time of its first token.
  EXPECT_EQ(segs[1].word_timestamps, (std::vector<kelvra::records::WordPair>{{"hi", 0.52}}));
  // The tail without times runs from the previous segment's end to the end of the audio.
  EXPECT_EQ(segs[2].text, "end");
  EXPECT_DOUBLE_EQ(segs[2].start_time, 0.58);
  EXPECT_DOUBLE_EQ(segs[2].end_time, 1.0);

  FileRun tail;
  tail.rec->tail = FlushResult{"hello", R"({"tokens":["▁hel","lo"],"timestamps":[0.2,0.3]})"};
  auto t = tail.go(8000);
  ASSERT_EQ(t.size(), 1u);
  // The flushed tail follows its JSON as well: it ends at 0.3 s, although 8000 samples last until
  // 0.5 s.
  EXPECT_DOUBLE_EQ(t[0].start_time, 0.2);
  EXPECT_DOUBLE_EQ(t[0].end_time, 0.3);
  EXPECT_EQ(t[0].word_timestamps, (std::vector<kelvra::records::WordPair>{{"hello", 0.2}}));
}

TEST(ProgressReporters, EventsAndFormulas) {
  auto sink = std::make_shared<kelvra::testing::RecordingEventSink>();
  // Each channel of a split file fills half of the bar: left gives f / 2 and right gives 0.5 + f /
  // 2, so 0.5 becomes 0.25 and 0.75.
  file_progress_reporter(sink, FileProgress::whole_file)(0.25);
  file_progress_reporter(sink, FileProgress::left_channel)(0.5);
  file_progress_reporter(sink, FileProgress::right_channel)(0.5);
  // A job reports whole numbers, and this step covers only a small part of its scale: 0.99 of the
  // way through still shows 17.
  job_progress_reporter(sink, "j1")(0.5);
  job_progress_reporter(sink, "j1")(0.99);
  auto ev = sink->events();
  ASSERT_EQ(ev.size(), 5u);
  EXPECT_EQ(ev[0].event, "file-transcription-progress");
  EXPECT_EQ(ev[0].payload, "0.25");
  EXPECT_EQ(ev[1].payload, "0.25");
  EXPECT_EQ(ev[2].payload, "0.75");
  EXPECT_EQ(ev[3].event, "job-progress");
  EXPECT_EQ(ev[3].payload, R"({"id":"j1","progress":12})");
  EXPECT_EQ(ev[4].payload, R"({"id":"j1","progress":17})");
}

TEST(ResultParsing, WordsAndTimes) {
  using W = std::vector<std::pair<std::string, double>>;
  // In the second case the lone "▁" opens the next word, so "cat" starts at 0.3 and not at 0.5. In
  // the third, "_" marks a word like "▁", and the number among the tokens adds no text. The fourth
  // has no timestamps and falls back to elements.words, where entries with empty text or no
  // startedAt are dropped and spaces are kept.
  const std::vector<std::pair<std::string, W>> words = {
      {R"({"tokens":["▁he","llo","▁wor","ld"],"timestamps":[0.5,0.6,0.9,1.0]})", {{"hello", 0.5}, {"world", 0.9}}},
      {R"({"tokens":["▁the","▁","▁cat"],"timestamps":[0.1,0.3,0.5]})", {{"the", 0.1}, {"cat", 0.3}}},
      {R"({"tokens":["_a",7,"b"],"timestamps":[0.1,0.2,"x"]})", {{"ab", 0.1}}},
      {R"({"tokens":["▁x"],"elements":{"words":[{"text":" Hi ","startedAt":1},{"text":"","startedAt":2},{"text":"y"}]}})",
       {{" Hi ", 1.0}}},
      {"not json", {}},
  };
  for (const auto& [json, expected] : words) {
    W got;
    for (const auto& w : parse_result_words(json)) got.emplace_back(w.text, w.start);
    EXPECT_EQ(got, expected) << json;
  }
  struct T {
    std::string json;
    bool valid;
    double first, last;
  };
  // A single timestamp serves as both first and last. A non-number at the end makes the result
  // invalid, even with usable words beside it. The words are read when timestamps are absent, and
  // their order is not checked, hence a last of -2.
  for (const auto& t : std::vector<T>{
           {R"({"timestamps":[1.2]})", true, 1.2, 1.2},
           {R"({"timestamps":[1,2,3]})", true, 1, 3},
           {R"({"timestamps":[1,"x"],"elements":{"words":[{"startedAt":1}]}})", false, 0, 0},
           {R"({"elements":{"words":[{"startedAt":0.5},{"startedAt":-2}]}})", true, 0.5, -2},
           {R"({"timestamps":[]})", false, 0, 0},
           {"[", false, 0, 0},
       }) {
    auto r = parse_result_timestamps(t.json);
    EXPECT_EQ(r.valid, t.valid) << t.json;
    if (t.valid) {
      EXPECT_DOUBLE_EQ(r.first, t.first) << t.json;
      EXPECT_DOUBLE_EQ(r.last, t.last) << t.json;
    }
  }
}

}  // namespace
