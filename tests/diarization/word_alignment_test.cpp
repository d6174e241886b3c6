// Word-by-word alignment and the smoothing of speaker flips that the jobs run: plain work on
// records, in the Windows build as well.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "diarization/alignment.hpp"

namespace kelvra::diarization {
namespace {

using records::SpeakerSegment;
using records::SpeakerWord;
using records::WordSpan;

TEST(WordAlignment, ShareOfTheSegmentDecidesAndEveryFallbackIsCounted) {
  // Word "a" covers 20 % of the short segment of speaker 1 and 10 % of the long one of
  // speaker 0; "b" lies in speaker 0 alone; "c" overlaps nothing and takes the nearest one.
  const std::vector<SpeakerSegment> segments{{0.0F, 10.0F, 0}, {9.0F, 14.0F, 1}};
  const std::vector<WordSpan> words{{"a", 9.0F}, {"b", 10.0F}, {"c", 20.0F}};
  // Timing offset: one onset at 0, whose first word (9.0) is too far away: none applied.
  const auto r = assign_words_to_segments(words, segments, true);
  ASSERT_EQ(r.words.size(), 3U);
  EXPECT_EQ(r.words[0].speaker, 1U);
  EXPECT_EQ(r.words[0].reason, "multi_overlap");
  EXPECT_EQ(r.words[0].overlap_details, "spk0=0.100, spk1=0.200");
  EXPECT_EQ(r.words[1].speaker, 1U);  // 10–20 covers 4 s of speaker 1's 5 s, none of speaker 0
  EXPECT_EQ(r.words[1].reason, "overlap");
  EXPECT_FALSE(r.words[1].overlap_details);
  EXPECT_EQ(r.words[2].speaker, 1U);
  EXPECT_EQ(r.words[2].reason, "nearest");
  EXPECT_FLOAT_EQ(r.words[2].start, 20.0F);
  EXPECT_EQ(r.report.total_words, 3U);
  EXPECT_EQ(r.report.words_with_overlap, 2U);
  EXPECT_EQ(r.report.words_nearest_fallback, 1U);
  EXPECT_EQ(r.report.words_no_speaker, 0U);
  ASSERT_EQ(r.report.multi_overlap_words.size(), 1U);
  EXPECT_EQ(r.report.multi_overlap_words[0].assigned_speaker, 1U);
  ASSERT_EQ(r.report.nearest_fallback_words.size(), 1U);
  EXPECT_EQ(r.report.nearest_fallback_words[0].word, "c");
  EXPECT_EQ(r.report.speaker_stats.size(), 2U);
  ASSERT_EQ(r.report.speaker_transitions.size(), 1U);

  // Without the fallback the far word keeps no speaker.
  const auto strict = assign_words_to_segments(words, segments, false);
  EXPECT_FALSE(strict.words[2].speaker);
  EXPECT_EQ(strict.words[2].reason, "none");
  EXPECT_EQ(strict.report.words_no_speaker, 1U);
}

TEST(WordAlignment, TimingOffsetMovesTheWorkingTimesButNotTheStoredStarts) {
  // Onsets at 0 and 10; the words come 0.2 and 0.3 s late: median 0.3, applied.
  const std::vector<SpeakerSegment> segments{{0.0F, 2.0F, 0}, {10.0F, 12.0F, 1}};
  const std::vector<WordSpan> words{{"one", 0.3F}, {"two", 2.25F}, {"three", 10.2F}};
  const auto r = assign_words_to_segments(words, segments, true);
  EXPECT_FLOAT_EQ(r.timing_offset_sec, 0.3F);
  EXPECT_FLOAT_EQ(r.report.timing_offset_sec, 0.3F);
  // "two" at 2.25 − 0.3 = 1.95 starts inside speaker 0's segment.
  EXPECT_EQ(r.words[1].speaker, 0U);
  EXPECT_EQ(r.words[1].reason, "overlap");
  EXPECT_FLOAT_EQ(r.words[1].start, 2.25F);

  const auto none = assign_words_to_segments(words, {}, true);
  for (const auto& w : none.words) EXPECT_EQ(w.reason, "none");
  EXPECT_FLOAT_EQ(none.timing_offset_sec, 0.0F);
  EXPECT_TRUE(none.report.speaker_stats.empty());
}

SpeakerWord w(std::string text, std::optional<std::uint64_t> speaker, std::string reason = "overlap") {
  return {std::move(text), 0.0F, speaker, std::move(reason), std::nullopt};
}

TEST(WordAlignment, SmoothingMovesOnlyUncertainWords) {
  struct Case {
    const char* name;
    std::vector<SpeakerWord> words;
    std::size_t index;
    std::optional<std::uint64_t> speaker;
    std::string reason;
    std::optional<std::string> details;
  };
  const std::vector<Case> cases{
      {"sandwich", {w("ok.", 0), w("Right.", 1, "nearest"), w("Sure.", 0)}, 1, 0, "smoothed",
       "was spkSome(1), neighbors are spkSome(0)"},
      {"sentence start", {w("done.", 0), w("Then", 0, "nearest"), w("we", 1)}, 1, 1, "sentence_start_forward",
       "starts new sentence, moved from spkSome(0) to next speaker spkSome(1)"},
      {"sentence start, non-ASCII capital", {w("done.", 0), w("\xc3\x89t\xc3\xa9", 0, "nearest"), w("we", 1)}, 1, 1,
       "sentence_start_forward", "starts new sentence, moved from spkSome(0) to next speaker spkSome(1)"},
      {"continues", {w("we", 0), w("agreed", 1, "nearest")}, 1, 0, "sentence_continue_backward",
       "continues sentence, moved from spkSome(1) to previous speaker spkSome(0)"},
      {"continues a speakerless word", {w("we", std::nullopt), w("agreed", 1, "multi_overlap")}, 1, std::nullopt,
       "sentence_continue_backward", "continues sentence, moved from spkSome(1) to previous speaker spkNone"},
      {"certain word stays", {w("ok.", 0), w("Right.", 1), w("Sure.", 0)}, 1, 1, "overlap", std::nullopt},
      {"new sentence of another speaker stays", {w("done.", 0), w("Then", 1, "nearest")}, 1, 1, "nearest",
       std::nullopt},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    smooth_speaker_flips(c.words);
    const auto& got = c.words[c.index];
    EXPECT_EQ(got.speaker, c.speaker);
    EXPECT_EQ(got.reason, c.reason);
    EXPECT_EQ(got.overlap_details, c.details);
  }
}

}  // namespace
}  // namespace kelvra::diarization
