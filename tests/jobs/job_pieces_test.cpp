// The pure parts of the job kinds: sub-word tokens into words, words into sentence segments,
// the offline progress, the history text by turns, the reprocess job's names and artefact
// merge, and the job diarizer's chunks and progress over a scripted diarizer.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "diarization/diarizer.hpp"
#include "jobs/job_diarizer.hpp"
#include "jobs/job_transcription.hpp"
#include "jobs/reprocess_job.hpp"
#include "jobs/transcription_job.hpp"
#include "support/recording_event_sink.hpp"

namespace kelvra::jobs {
namespace {

// Feeds literal inputs to functions that need no engine or application state and compares exact
// results, so a change in rounding, order or separators shows up. The tests are independent of one
// another. The last one has more parts: an opener hands run_job_diarizer a scripted diarizer, the
// block sizes come back through a shared vector, and the progress comes back through the event
// sink.
TEST(JobPieces, SubWordTokensJoinAtWordStartMarkers) {
  const auto words = group_bpe_tokens({"\xE2\x96\x81Hel", "lo", "\xE2\x96\x81world."}, {0.5F, 0.7F, 1.0F});
  ASSERT_EQ(words.size(), 2U);
  EXPECT_EQ(words[0].text, "Hello");
  // A word takes the time of its first token, so "lo" at 0.7 has no effect. The times checked are
  // exact in float, which lets them be compared as doubles.
  EXPECT_DOUBLE_EQ(words[0].start, 0.5);
  EXPECT_EQ(words[1].text, "world.");
  EXPECT_DOUBLE_EQ(words[1].start, 1.0);
  // Space and underscore mark word starts too; a token past the times starts at 0.
  const auto more = group_bpe_tokens({"_a", "b", " c", "_d"}, {1.0F, 2.0F, 3.0F});
  ASSERT_EQ(more.size(), 3U);
  EXPECT_EQ(more[0].text, "ab");
  EXPECT_EQ(more[1].text, "c");
  EXPECT_DOUBLE_EQ(more[2].start, 0.0);
}

TEST(JobPieces, OfflineSegmentsCloseAtASentenceMarkOnceThreeWordsAreIn) {
  // The marks after "Yes." and "No." come at one and two words, too early to close. "Maybe" is the
  // third word but has no mark, so "so." closes the segment at four. The last two words form a
  // segment without any mark.
  const std::vector<records::TimestampedWord> words{{"Yes.", 1.0}, {"No.", 2.0}, {"Maybe", 3.0}, {"so.", 4.0},
                                                    {"And", 5.0},  {"then", 6.0}};
  const auto segments = build_offline_segments(words);
  ASSERT_EQ(segments.size(), 2U);
  EXPECT_EQ(segments[0].text, "Yes. No. Maybe so.");
  EXPECT_DOUBLE_EQ(segments[0].start_time, 1.0);
  // Words carry only a start time, so a segment ends at the start of its last word.
  EXPECT_DOUBLE_EQ(segments[0].end_time, 4.0);
  EXPECT_EQ(segments[0].word_timestamps.size(), 4U);
  EXPECT_EQ(segments[0].source_app, "Offline");
  EXPECT_EQ(segments[1].text, "And then");
  EXPECT_DOUBLE_EQ(segments[1].start_time, 5.0);
  EXPECT_DOUBLE_EQ(segments[1].end_time, 6.0);
}

TEST(JobPieces, OfflineProgressStaysWithinItsRange) {
  EXPECT_EQ(offline_chunk_progress(0, 3), 35U);
  // The range runs from 35 to 90: one chunk of three gives 35 + 55 / 3 = 53.3, cut to 53.
  EXPECT_EQ(offline_chunk_progress(1, 3), 53U);
  EXPECT_EQ(offline_chunk_progress(3, 3), 90U);
  EXPECT_EQ(offline_chunk_progress(5, 3), 90U);
  // A total of zero gives the end of the range, so there is no division by zero; a count above the
  // total is held at 90 too.
  EXPECT_EQ(offline_chunk_progress(1, 0), 90U);
}

TEST(JobPieces, HistoryTextByTurnsHasOneDecimal) {
  const std::vector<records::SpeakerTurn> turns{{1, 12.34F, 13.0F, "Hello"}, {0, 14.06F, 15.0F, "Hi there"}};
  // Times are rounded, not cut: 14.06 becomes 14.1. Only the start is printed, turns keep the
  // order given, and no line break follows the last.
  EXPECT_EQ(transcript_by_turns(turns), "[12.3s] SPEAKER_1: Hello\n[14.1s] SPEAKER_0: Hi there");
}

TEST(JobPieces, ReprocessNamesDropOneKnownSuffix) {
  struct Case {
    const char* file;
    const char* base;
  };
  // An unknown ending such as ".ogg" stays, so its turns file is "/r/rec.ogg.speaker-turns.txt". A
  // bare name gains "./" from its empty parent, and a name that is all suffix leaves just the
  // directory.
  for (const auto& c : std::vector<Case>{{"/r/rec.speaker-turns.txt", "/r/rec"},
                                         {"/r/rec.corrected-transcript.txt", "/r/rec"},
                                         {"/r/rec.diarized.json", "/r/rec"},
                                         {"/r/rec.ogg", "/r/rec.ogg"},
                                         {"rec.diarized.json", "./rec"},
                                         {"/r/.diarized.json", "/r/"}}) {
    const auto p = reprocess_paths(c.file);
    EXPECT_EQ(p.base_path.string(), c.base) << c.file;
    EXPECT_EQ(p.turns_file.string(), std::string(c.base) + ".speaker-turns.txt") << c.file;
    EXPECT_EQ(p.corrected_file.string(), std::string(c.base) + ".corrected-transcript.txt") << c.file;
  }
}

TEST(JobPieces, MergedArtefactsListEachKindOnce) {
  // The summary is in both lists: its old place is dropped and it appears where the new list puts
  // it, after the old entries that remain.
  const auto merged = merge_artifacts({"/r/rec.diarized.json", "/r/rec.summary.json", "/r/rec.chapters.json"},
                                      {"/r/rec.summary.json", "/r/rec.speaker-stats.json"});
  EXPECT_EQ(merged, (std::vector<std::string>{"/r/rec.diarized.json", "/r/rec.chapters.json", "/r/rec.summary.json",
                                              "/r/rec.speaker-stats.json"}));
  const auto pipeline = reprocess_downstream_pipeline();
  ASSERT_EQ(pipeline.steps.size(), 3U);
  EXPECT_EQ(pipeline.name, "Re-process Artifacts");
  EXPECT_NE(pipeline.steps[0].id, pipeline.steps[1].id);
  EXPECT_EQ(pipeline.steps[0].id.size(), 36U);
}

// One segment per block, the second block failing.
class ScriptedDiarizer final : public diarization::Diarizer {
 public:
  core::Result<std::vector<records::SpeakerSegment>> process_chunk(std::span<const float> samples,
                                                                   std::uint32_t) override {
    ++calls;
    // The size is recorded before the failure, so the failing block is counted as well.
    sizes->push_back(samples.size());
    if (calls == 2) return std::unexpected(core::AppError::transcription("block failed"));
    return std::vector<records::SpeakerSegment>{{static_cast<float>(calls), static_cast<float>(calls) + 1, calls % 2}};
  }
  std::vector<diarization::SpeakerSimilarityPair> speaker_similarity_pairs() const override { return {{0, 1, 0.5F}}; }
  std::uint64_t calls = 0;
  // Shared, so the sizes can still be read once the diarizer has been handed over and destroyed.
  std::shared_ptr<std::vector<std::size_t>> sizes = std::make_shared<std::vector<std::size_t>>();
};

TEST(JobPieces, JobDiarizerFeedsTenSecondBlocksAndReportsItsRange) {
  kelvra::testing::RecordingEventSink sink;
  std::shared_ptr<std::vector<std::size_t>> sizes;
  OpenDiarizer open = [&](const std::filesystem::path&) -> core::Result<std::unique_ptr<diarization::Diarizer>> {
    auto d = std::make_unique<ScriptedDiarizer>();
    // Taken before the return, which gives ownership of the diarizer to the caller.
    sizes = d->sizes;
    return d;
  };
  // 320100 samples make two full blocks and a rest of 100, which is passed on short, without
  // padding.
  const std::vector<float> samples(160000 * 2 + 100, 0.0F);
  auto out = run_job_diarizer(open, "m.onnx", samples, &sink, "j1", DiarizerRange::in_job);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->segments.size(), 2U);  // the failed block adds nothing
  EXPECT_EQ(out->pairs.size(), 1U);
  ASSERT_TRUE(sizes);
  EXPECT_EQ(*sizes, (std::vector<std::size_t>{160000, 160000, 100}));
  std::vector<std::string> progress;
  for (const auto& e : sink.named("job-progress")) progress.push_back(e.payload);
  // The failed second block still reports progress, so three blocks give three events.
  EXPECT_EQ(progress, (std::vector<std::string>{R"({"id":"j1","progress":50})", R"({"id":"j1","progress":60})",
                                                R"({"id":"j1","progress":70})"}));
  EXPECT_EQ(job_diarizer_progress(DiarizerRange::post_hoc, 1, 2), 37U);

  OpenDiarizer broken = [](const std::filesystem::path&) -> core::Result<std::unique_ptr<diarization::Diarizer>> {
    return std::unexpected(core::AppError::transcription("no model"));
  };
  // Failing to open the diarizer fails the whole run, unlike a failed block, which only loses its
  // segments.
  EXPECT_FALSE(run_job_diarizer(broken, "m.onnx", samples, &sink, "j1", DiarizerRange::in_job));
}

}  // namespace
}  // namespace kelvra::jobs
