// The post-hoc diarization job over recordings and history items written here, with a scripted
// diarizer, scripted provisioning and a scripted recogniser: which failures end the job with
// which text and leave the history item alone, where the files go, how the one-time
// transcription leaves the recogniser, and the steps and progress the job publishes.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_state/app_state.hpp"
#include "diarization/diarizer.hpp"
#include "jobs/post_hoc_diarization.hpp"
#include "jobs_helpers.hpp"
#include "json/record.hpp"
#include "recognizers/speech_recognizer.hpp"
#include "recognizers/transcriber.hpp"
#include "records/history_item.hpp"
#include "state/history_store.hpp"
#include "support/capture_log.hpp"
#include "support/temp_data_root.hpp"

namespace kelvra::jobs {
namespace {

namespace fs = std::filesystem;
using records::Job;
using records::PostprocessingStatus;
using records::TranscriptSegment;
using testing::ContextFixture;
using testing::run_task;

// A 16-bit PCM WAV file of `channels` interleaved channels of a quiet tone.
void write_tone_wav(const fs::path& path, double seconds, std::uint32_t rate, std::uint16_t channels) {
  std::ofstream out(path, std::ios::binary);
  // WAV fields are little-endian, so the low byte goes out first; `u32` below builds on this and
  // writes its low half first.
  auto u16 = [&](std::uint16_t v) { out.put(static_cast<char>(v & 0xFF)).put(static_cast<char>(v >> 8)); };
  auto u32 = [&](std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v & 0xFFFF));
    u16(static_cast<std::uint16_t>(v >> 16));
  };
  // A frame holds one sample for each channel. 25.0 s at 16000 Hz mono gives 400000 frames and
  // 800000 data bytes; at 44100 Hz stereo it gives 1102500 frames and 4410000 bytes.
  const auto frames = static_cast<std::uint32_t>(seconds * rate);
  const std::uint32_t bytes = frames * channels * 2;
  out << "RIFF";
  // The RIFF size counts what follows this field: 4 bytes of "WAVE", 24 of the format chunk with
  // its header, 8 of the data chunk's header, then the samples, hence 36 + bytes.
  u32(36 + bytes);
  out << "WAVEfmt ";
  u32(16);
  u16(1);
  u16(channels);
  u32(rate);
  // Bytes per second, then bytes per frame: 32000 and 2 for 16000 Hz mono, 176400 and 4 for 44100
  // Hz stereo. Both must agree with the channel count and the 16-bit depth written after them.
  u32(rate * channels * 2);
  u16(static_cast<std::uint16_t>(channels * 2));
  u16(16);
  out << "data";
  u32(bytes);
  for (std::uint32_t f = 0; f < frames; ++f) {
    // The phase advances per frame and not per second, so the pitch depends on the rate: about 127
    // Hz at 16000 and 351 Hz at 44100. The peak of 3000 stays far below the 16-bit limit of 32767.
    const auto v = static_cast<std::int16_t>(3000.0 * std::sin(static_cast<double>(f) * 0.05));
    // The same value goes to each channel, so averaging a stereo file down to mono gives the tone
    // back unchanged.
    for (std::uint16_t c = 0; c < channels; ++c) u16(static_cast<std::uint16_t>(v));
  }
}

// Per 10-s block one segment of speaker (block % 2) over the block; the block given fails.
class BlockSpeakers final : public diarization::Diarizer {
 public:
  // Held by shared pointer because the job gets the diarizer itself as a `unique_ptr`; the test
  // can still read what was fed after that object is gone.
  struct Seen {
    std::vector<std::size_t> sizes;
    std::uint32_t rate = 0;
  };
  // `failing` counts blocks from 1, so 2 makes the second block fail and 0 lets them all succeed.
  explicit BlockSpeakers(std::shared_ptr<Seen> seen, bool speaks, std::size_t failing)
      : seen_(std::move(seen)), speaks_(speaks), failing_(failing) {}
  core::Result<std::vector<records::SpeakerSegment>> process_chunk(std::span<const float> samples,
                                                                   std::uint32_t rate) override {
    // The index is taken before the block is recorded, and a failing block is recorded too. The
    // blocks after a failure therefore keep their place in time.
    const std::size_t k = seen_->sizes.size();
    seen_->sizes.push_back(samples.size());
    seen_->rate = rate;
    if (k + 1 == failing_) return std::unexpected(core::AppError::transcription("block failed"));
    if (!speaks_) return std::vector<records::SpeakerSegment>{};
    // Times count from the start of the recording and rely on the job feeding ten-second blocks.
    // The third block of a 25 s recording has k = 2 and 80000 samples, so it becomes speaker 0
    // from 20 to 25 s.
    const auto from = static_cast<float>(k * 10);
    return std::vector<records::SpeakerSegment>{
        {from, from + static_cast<float>(samples.size()) / 16000.0F, static_cast<std::uint64_t>(k % 2)}};
  }
  std::vector<diarization::SpeakerSimilarityPair> speaker_similarity_pairs() const override { return {{0, 1, 0.2F}}; }

 private:
  std::shared_ptr<Seen> seen_;
  bool speaks_;
  std::size_t failing_;
};

// A recogniser that closes one utterance, with word times, on its second chunk; it records the
// pause-detection setting it was fed under.
class OneUtterance final : public recognizers::SpeechRecognizer {
 public:
  std::atomic<bool> pause_detection{true};
  // One entry per chunk fed, so its size also tells whether a run transcribed at all.
  std::vector<bool> fed_with_pause_detection;
  std::expected<void, std::string> start_stream() override {
    // A new stream counts its chunks from zero, so a later transcription would get its utterance
    // on the second chunk again.
    chunk_ = 0;
    return {};
  }
  std::expected<recognizers::AcceptResult, std::string> accept_waveform(std::uint32_t, std::span<const float>) override {
    fed_with_pause_detection.push_back(pause_detection);
    recognizers::AcceptResult r;
    // The post-increment compares the old count: the first chunk sees 0 and the second sees 1.
    // Chunks after that return an empty result, so a stream yields the utterance once.
    if (chunk_++ == 1) {
      r.final_text = "hello there friend";
      // The three times fall into three different ten-second blocks, 1.0 in the first, 12.0 in the
      // second and 21.0 in the third, so `BlockSpeakers` gives neighbouring words different
      // speakers.
      r.final_json = nlohmann::json{{"text", "hello there friend"},
                                    {"tokens", {" hello", " there", " friend"}},
                                    {"timestamps", {1.0, 12.0, 21.0}}}
                         .dump();
    }
    return r;
  }
  std::expected<std::string, std::string> current_text() override { return std::string(); }
  std::string result_json() override { return {}; }
  std::expected<void, std::string> reset_stream() override { return {}; }
  void stop_stream() override {}
  // Nothing is held back for the end of the stream, so the text the job gets comes from
  // `accept_waveform` alone.
  std::optional<recognizers::FlushResult> flush_with_result() override { return std::nullopt; }
  bool is_streaming() const override { return true; }
  void set_transcript_label(std::string) override {}
  std::optional<std::pair<bool, float>> check_turn(const std::string&) override { return std::nullopt; }
  // Writes the same flag that `accept_waveform` records, which is how a test sees the setting in
  // force at each chunk and the one left behind afterwards.
  void set_vad_endpointing(bool on) override { pause_detection = on; }
  bool vad_endpointing() const override { return pause_detection; }
  void set_turn_detection(bool) override {}
  void set_forced_reset(bool) override {}
  void set_silence_threshold_ms(std::uint32_t) override {}
  void set_min_speech_duration(float) override {}
  void set_silence_padding_ms(std::uint32_t) override {}
  recognizers::SharedFlag voice_activity_flag() override { return nullptr; }

 private:
  std::size_t chunk_ = 0;
};

// The end is a fixed five seconds after the start and does not follow the words: a segment
// starting at 0 ends at 5 even when one of its words is at 12.0. An empty `words` stands for a
// model that gives no word times.
TranscriptSegment segment_with_words(std::string text, double start, std::vector<records::WordPair> words) {
  TranscriptSegment s;
  s.text = std::move(text);
  s.start_time = start;
  s.end_time = start + 5;
  s.word_timestamps = std::move(words);
  return s;
}

// Sets up one history item "h1" and a 25 s recording, and runs the job against replaceable
// provisioning functions. A test changes `env`, `speaks`, `failing_block` or the segments cache
// before calling `run`, then reads the outcome through `entry`, `steps`, `progress_events` and
// `seen`.
class PostHocDiarization : public ::testing::Test, public ContextFixture {
 protected:
  void SetUp() override {
    app_state::AppStateSources sources;
    sources.history = state::history_load;
    state = app_state::AppState::create(std::move(sources));
    folder = root.root() / "rec";
    fs::create_directories(folder);
    recording = folder / "talk.wav";
    // 25 s splits into two full ten-second blocks and a half one, so the tests also cover a short
    // last block.
    write_tone_wav(recording, 25.0, 16000, 1);
    records::HistoryItem item;
    item.id = "h1";
    item.text = "the original transcript";
    item.preview = item.text;
    item.postprocessing_status = PostprocessingStatus::none;
    // The item starts with one artifact, which lets the tests tell adding to the list from
    // replacing it.
    item.artifact_paths = std::vector<std::string>{(folder / "talk.json").string()};
    ASSERT_TRUE(state::history_add_item(*state->history_store->acquire(), std::move(item)));

    // By default provisioning succeeds and hands back the path it was given, so no download
    // happens here; the failure cases swap in functions that return errors.
    env.ensure_runtime = [](core::EventSink&, const fs::path& f) -> core::Result<fs::path> { return f; };
    env.ensure_model = [](core::EventSink&, const fs::path& m) -> core::Result<fs::path> { return m; };
    env.init_runtime = [](const fs::path&) -> core::Result<void> { return {}; };
    // The switches are read when the job opens the diarizer, so they must be set before `run`.
    // Each opening makes a new `Seen`: block counts do not add up over runs, and a null `seen`
    // means that no diarizer was opened in this test.
    env.open_diarizer = [this](const fs::path&) -> core::Result<std::unique_ptr<diarization::Diarizer>> {
      seen = std::make_shared<BlockSpeakers::Seen>();
      return std::make_unique<BlockSpeakers>(seen, speaks, failing_block);
    };
  }

  Job job() const {
    Job j;
    j.id = "job-1";
    j.source_type = records::SourceType::reprocess;
    j.source_id = "h1";
    j.enable_diarization = true;
    j.file_path = recording.string();
    return j;
  }
  core::TextResult<> run(Job& j) {
    return run_task([&]() -> core::Task<core::TextResult<>> {
      // The context is a local of the coroutine, so it outlives the awaited job, which is given a
      // reference to nothing shorter-lived.
      const auto ctx = context();
      co_return co_await run_post_hoc_diarization(ctx, state, j, env);
    });
  }
  void write_cache(const std::vector<TranscriptSegment>& segments) {
    // The path comes from the job's own function, so the cache lies where the job looks for it.
    // The temporary stream closes at the end of the statement, and the file is complete before
    // `run` starts.
    std::ofstream(segments_cache_path(recording)) << *records::serialize_transcript_segments(segments);
  }
  // Returns a copy as the store stands now, so call it again after another run. A missing item is
  // reported as a test failure and an empty item is returned, without ending the test.
  records::HistoryItem entry() const {
    for (auto& item : state::history_list_items(*state->history_store->acquire()))
      if (item.id == "h1") return item;
    ADD_FAILURE() << "no history item h1";
    return {};
  }
  std::vector<std::string> steps() const {
    std::vector<std::string> out;
    for (const auto& e : sink->named("job-update")) {
      auto j = json::from_text<Job>(e.payload);
      // Repeated updates within one step collapse into one entry, but a step that came back after
      // another would be listed again. The list covers all events since the sink was last cleared,
      // so a second run would be appended to it.
      if (j && j->current_step && (out.empty() || out.back() != *j->current_step)) out.push_back(*j->current_step);
    }
    return out;
  }
  std::vector<int> progress_events() const {
    std::vector<int> out;
    for (const auto& e : sink->named("job-progress")) out.push_back(nlohmann::json::parse(e.payload)["progress"]);
    return out;
  }

  kelvra::testing::TempDataRoot root;
  std::shared_ptr<app_state::AppState> state;
  fs::path folder;
  fs::path recording;
  JobEnvironment env;
  std::shared_ptr<BlockSpeakers::Seen> seen;
  bool speaks = true;
  std::size_t failing_block = 0;
};

TEST(PostHocPaths, SegmentsCacheLiesBesideTheRecordingUnderItsStem) {
  EXPECT_EQ(segments_cache_path("/r/talk.wav"), fs::path("/r/talk.transcription-segments.json"));
  // Just the last extension is dropped: "talk.final.ogg" keeps "talk.final".
  EXPECT_EQ(segments_cache_path("/r/talk.final.ogg"), fs::path("/r/talk.final.transcription-segments.json"));
  // Paths compare element by element, so the leading "./" matters: a plain
  // "talk.transcription-segments.json" would not be equal.
  EXPECT_EQ(segments_cache_path("talk.wav"), fs::path("./talk.transcription-segments.json"));
  EXPECT_EQ(segments_cache_path("/r/noext"), fs::path("/r/noext.transcription-segments.json"));
}

TEST_F(PostHocDiarization, EachFailureBeforeTheHistoryUpdateEndsTheJobAndLeavesTheItem) {
  // A good cache takes the transcript out of the question, so the failures below come from what
  // each case arranges.
  write_cache({segment_with_words("hello there", 0, {{"hello", 1.0}, {"there", 12.0}})});
  struct Case {
    const char* name;
    std::function<void(Job&)> arrange;
    std::string error;  // exact, or a prefix when it ends with ": "
  };
  // `env` belongs to the fixture and carries over from case to case, while the job is made anew.
  // The order therefore matters: a case first repairs the function that the case before it broke,
  // otherwise the earlier error would come up again.
  const std::vector<Case> cases{
      {"no source id", [](Job& j) { j.source_id.reset(); },
       "Post-hoc diarization job requires source_id (history item ID)"},
      {"recording gone", [&](Job& j) { j.file_path = (folder / "gone.wav").string(); }, "Decode error: "},
      {"no runtime",
       [&](Job&) {
         env.ensure_runtime = [](core::EventSink&, const fs::path&) -> core::Result<fs::path> {
           return std::unexpected(core::AppError::other("offline"));
         };
       },
       "ONNX Runtime error: offline"},
      {"no model",
       [&](Job&) {
         env.ensure_runtime = [](core::EventSink&, const fs::path& f) -> core::Result<fs::path> { return f; };
         env.ensure_model = [](core::EventSink&, const fs::path&) -> core::Result<fs::path> {
           return std::unexpected(core::AppError::other("Failed to download model: HTTP 404 Not Found"));
         };
       },
       "Diarization model download failed: Failed to download model: HTTP 404 Not Found"},
      {"diarizer cannot open",
       [&](Job&) {
         env.ensure_model = [](core::EventSink&, const fs::path& m) -> core::Result<fs::path> { return m; };
         env.open_diarizer = [](const fs::path&) -> core::Result<std::unique_ptr<diarization::Diarizer>> {
           return std::unexpected(core::AppError::other("no session"));
         };
       },
       "Diarization failed: no session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Job j = job();
    c.arrange(j);
    auto result = run(j);
    ASSERT_FALSE(result);
    // The rest of a decode error is the decoder's own wording, so just the prefix is fixed here.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
    } else {
      EXPECT_EQ(result.error(), c.error);
    }
    const auto item = entry();
    EXPECT_EQ(item.text, "the original transcript");
    EXPECT_EQ(item.postprocessing_status, PostprocessingStatus::none);
    EXPECT_EQ(item.artifact_paths->size(), 1U);
  }
  // The sink is not cleared between the cases, so this covers all five runs.
  EXPECT_TRUE(sink->named("history-updated").empty());
  EXPECT_FALSE(fs::exists(folder / "talk.diarized.json"));
}

TEST_F(PostHocDiarization, BadOrWordlessCacheEndsTheJob) {
  // This is valid JSON of the wrong shape, so the job has to reject an object where it expects a
  // list and not merely a syntax error.
  std::ofstream(segments_cache_path(recording)) << R"({"not":"a list"})";
  Job j = job();
  auto bad = run(j);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Failed to parse transcription segments: ")) << bad.error();
  EXPECT_FALSE(seen) << "nothing is diarized without segments";

  // Segments from a model without word times: found out only after the diarizer ran.
  write_cache({segment_with_words("hello there", 0, {})});
  auto wordless = run(j);
  ASSERT_FALSE(wordless);
  EXPECT_EQ(wordless.error(), "No word timestamps found in saved segments. Cannot perform speaker alignment.");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->sizes.size(), 3U);
  // A wordless cache leaves the status alone although the diarizer has run, unlike a run without
  // speaker turns, which marks the item failed.
  EXPECT_EQ(entry().postprocessing_status, PostprocessingStatus::none);
}

TEST_F(PostHocDiarization, CachedSegmentsAreDiarizedIntoTheOutputFolderAndListedOnce) {
  kelvra::testing::ScopedLogCapture log;
  write_cache({segment_with_words("hello there", 0, {{"hello", 1.0}, {"there", 12.0}}),
               segment_with_words("friend", 20, {{"friend", 21.0}})});
  const fs::path out = root.root() / "out";
  fs::create_directories(out);
  Job j = job();
  j.output_dir = out.string();
  failing_block = 2;  // a failed block adds nothing and the progress goes on
  ASSERT_TRUE(run(j));

  EXPECT_EQ(steps(), (std::vector<std::string>{"Loading transcript", "Decoding audio", "Diarizing", "Aligning speakers",
                                               "Saving results", "Updating history"}));
  // 25 s: blocks of 160000, 160000 and 80000 samples.
  EXPECT_EQ(seen->sizes, (std::vector<std::size_t>{160000, 160000, 80000}));
  // The failed second block still reports its 43. Nothing comes before 31, since cached segments
  // need no transcription.
  EXPECT_EQ(progress_events(), (std::vector<int>{31, 43, 55}));
  EXPECT_EQ(log.matching("[DIARIZATION] Chunk error: ").size(), 1U);
  EXPECT_EQ(log.matching("[QUEUE] Post-hoc diarization: decoded 25.0s of audio").size(), 1U);
  EXPECT_EQ(log.matching("[DIAR-DIAG] original : the original transcript").size(), 1U);
  // "there" is spoken at 12.0 s, inside the block that failed, and still appears in the diarized
  // text: a word without a speaker segment over it is not dropped.
  EXPECT_EQ(log.matching("[DIAR-DIAG] diarized : hello there friend").size(), 1U);

  for (const char* name : {"talk.diarized.json", "talk.word-timestamps.json", "talk.diarization-debug.json",
                           "talk.speaker-turns.txt"})
    EXPECT_TRUE(fs::exists(out / name)) << name;
  EXPECT_FALSE(fs::exists(folder / "talk.diarized.json"));
  auto diarized = nlohmann::json::parse(std::ifstream(out / "talk.diarized.json"));
  EXPECT_FALSE(diarized["turns"].empty());

  auto item = entry();
  EXPECT_EQ(item.postprocessing_status, PostprocessingStatus::completed);
  EXPECT_EQ(item.text, "the original transcript");
  // Four files are written but three are added here: the word timestamps stay out of the item's
  // list. The comparison also fixes the order, with the artifact that was there before first.
  const std::vector<std::string> listed{(folder / "talk.json").string(), (out / "talk.diarized.json").string(),
                                        (out / "talk.diarization-debug.json").string(),
                                        (out / "talk.speaker-turns.txt").string()};
  EXPECT_EQ(item.artifact_paths, listed);
  EXPECT_EQ(sink->named("history-updated").size(), 1U);

  // Once more: the same files, each still listed once.
  ASSERT_TRUE(run(j));
  EXPECT_EQ(entry().artifact_paths, listed);
}

TEST_F(PostHocDiarization, NoSpeakerTurnsMarkTheItemFailedAndKeepItsText) {
  write_cache({segment_with_words("hello there", 0, {{"hello", 1.0}, {"there", 12.0}})});
  // The diarizer now succeeds with empty results, which is a different path from a block that
  // returns an error.
  speaks = false;
  Job j = job();
  auto result = run(j);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Speaker recognition produced no speaker turns for this recording.");
  const auto item = entry();
  // Here the history is updated although the job fails: the status changes and one event goes out,
  // whereas the provisioning failures leave both alone.
  EXPECT_EQ(item.postprocessing_status, PostprocessingStatus::failed);
  EXPECT_EQ(item.text, "the original transcript");
  EXPECT_EQ(item.artifact_paths->size(), 1U);
  EXPECT_EQ(sink->named("history-updated").size(), 1U);
}

TEST_F(PostHocDiarization, ADeletedItemIsNotAnErrorOfTheJob) {
  write_cache({segment_with_words("hello there", 0, {{"hello", 1.0}, {"there", 12.0}})});
  // The item goes after `SetUp` added it and before the job starts, so the job's `source_id`
  // points at nothing when the history is updated.
  ASSERT_TRUE(state::history_delete_item(*state->history_store->acquire(), "h1"));
  Job j = job();
  EXPECT_TRUE(run(j));
  // The event is still published once, even with no item to change.
  EXPECT_EQ(sink->named("history-updated").size(), 1U);
}

TEST_F(PostHocDiarization, WithoutCacheTheLoadedModelTranscribesOnceWithPausesOff) {
  kelvra::testing::ScopedLogCapture log;
  Job j = job();
  auto none = run(j);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(),
            "No streaming model is loaded. Open the dashboard, ensure a model is selected, then try Run Diarization "
            "again.");
  EXPECT_FALSE(fs::exists(segments_cache_path(recording)));

  // A stereo 44.1-kHz recording: mixed down and resampled before anyone hears it.
  write_tone_wav(recording, 25.0, 44100, 2);
  // The test keeps its own pointer of the concrete type, because the transcriber shares the
  // recogniser and its recorded flags are read after the run.
  auto recognizer = std::make_shared<OneUtterance>();
  *state->transcriber->acquire() = std::make_shared<recognizers::Transcriber>(recognizers::ModelInfo{}, recognizer);
  // Drops the events of the failed first run, which would otherwise be mixed into the steps and
  // progress checked below.
  sink->clear();
  ASSERT_TRUE(run(j));
  EXPECT_EQ(seen->rate, 16000U);
  ASSERT_EQ(seen->sizes.size(), 3U);
  EXPECT_EQ(seen->sizes[1], 160000U);
  // 1102500 frames at 44100 Hz come to 400000 at 16000 Hz, which leaves 80000 after two full
  // blocks. The tolerance of two samples allows for rounding in the resampler.
  EXPECT_NEAR(static_cast<double>(seen->sizes[2]), 80000.0, 2.0);
  // Checked first because `none_of` also holds for an empty list, so a run that fed nothing would
  // pass the next check.
  ASSERT_FALSE(recognizer->fed_with_pause_detection.empty());
  EXPECT_TRUE(std::none_of(recognizer->fed_with_pause_detection.begin(), recognizer->fed_with_pause_detection.end(),
                           [](bool on) { return on; }));
  // The flag started as true and was false for each chunk, so it can be true now only because the
  // job put it back.
  EXPECT_TRUE(recognizer->pause_detection) << "the setting comes back";
  EXPECT_EQ(steps(), (std::vector<std::string>{"Loading transcript", "Decoding audio",
                                               "Transcribing (one-time, for diarization)", "Diarizing",
                                               "Aligning speakers", "Saving results", "Updating history"}));
  const auto progress = progress_events();
  // The last three values belong to the diarized blocks, so a fourth proves that transcription
  // reported progress; it also keeps the index `size() - 4` in range.
  ASSERT_GE(progress.size(), 4U);
  EXPECT_EQ(progress.front(), 7);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  // This is the last value from the transcription, which must stay at or below 18 so that it does
  // not run into the diarization's 31.
  EXPECT_LE(progress[progress.size() - 4], 18);
  EXPECT_EQ(std::vector<int>(progress.end() - 3, progress.end()), (std::vector<int>{31, 43, 55}));

  // The segments are kept beside the recording, so the next run does not transcribe.
  auto cached = json::from_text<std::vector<TranscriptSegment>>(
      std::string(std::istreambuf_iterator<char>(std::ifstream(segments_cache_path(recording)).rdbuf()), {}));
  ASSERT_TRUE(cached) << cached.error();
  ASSERT_EQ(cached->size(), 1U);
  EXPECT_EQ(cached->front().source_app, "Diarization re-transcribe");
  // The three tokens of the single utterance became three timed words, which the alignment needs.
  EXPECT_EQ(cached->front().word_timestamps.size(), 3U);
  EXPECT_EQ(log.matching("fresh segments to").size(), 1U);
  const auto fed = recognizer->fed_with_pause_detection.size();
  ASSERT_TRUE(run(j));
  // The count has not moved, so the second successful run fed the recogniser no chunk and took its
  // words from the cache.
  EXPECT_EQ(recognizer->fed_with_pause_detection.size(), fed);
  EXPECT_EQ(log.matching("[QUEUE] Post-hoc diarization: loaded 1 cached segments from ").size(), 1U);
}

}  // namespace
}  // namespace kelvra::jobs
