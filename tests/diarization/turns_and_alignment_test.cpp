// The speaker turns, reports and alignment that the end of a meeting uses: plain work on
// records, in the Windows build as well.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "diarization/alignment.hpp"
#include "diarization/speaker_turns.hpp"
#include "support/temp_data_root.hpp"

namespace kelvra::diarization {
namespace {

using records::SpeakerSegment;
using records::SpeakerWord;

SpeakerWord word(std::optional<std::uint64_t> speaker, std::string text, float start) {
  return {std::move(text), start, speaker, "overlap", std::nullopt};
}

TEST(SpeakerTurns, WordsWithoutSpeakerJoinNoTurn) {
  const std::vector<SpeakerWord> words{word(0, "Hi", 1.0F), word(std::nullopt, "uh", 1.2F), word(0, "there", 1.4F),
                                       word(1, "Yes", 2.0F)};
  const auto t = build_diarized_transcript("a.ogg", 3.0F, words, {{0, 2, 0}, {2, 3, 1}, {3, 3.5F, 0}}, 0.0F);
  ASSERT_EQ(t.turns.size(), 2U);
  EXPECT_EQ(t.turns[0].text, "Hi there");
  EXPECT_FLOAT_EQ(t.turns[0].end_time, 1.7F);
  EXPECT_FLOAT_EQ(t.turns[1].end_time, 2.3F);
  ASSERT_EQ(t.turn_words.size(), 2U);
  EXPECT_EQ(t.turn_words[0].size(), 2U);
  EXPECT_EQ(t.transcript_by_speaker.at(0), "Hi there");
  ASSERT_EQ(t.speakers.size(), 2U);
  EXPECT_FLOAT_EQ(t.speakers[0].total_speaking_time_sec, 2.5F);
  EXPECT_EQ(t.words.size(), 4U);
}

TEST(SpeakerTurns, ReportSectionsLabelsTimesAndTidyText) {
  EXPECT_EQ(format_diarization_report({}, {{0, 1, 0.9F}}, {}), "No speaker data available.\n");
  const std::vector<records::SpeakerTurn> turns{
      {0, 3725.9F, 3726.2F, " so , we  agree . "}, {records::kLocalSpeaker, -0.4F, 0.0F, "ok"}, {1, 5, 6, "yes ?"}};
  const std::string report =
      format_diarization_report(turns, {{0, 1, 0.71F}, {0, 0, 1.0F}}, {{0, 1, 3}});
  EXPECT_EQ(report,
            "=== SPEAKER SIMILARITY MATRIX ===\n"
            "             SPEAKER_0  SPEAKER_1  SPEAKER_99  \n"
            "SPEAKER_0    1.000      0.710←HIGH 0.000      \n"
            "SPEAKER_1    0.710←HIGH 0.000      0.000      \n"
            "SPEAKER_99    0.000      0.000      0.000      \n"
            "\n"
            "Merge candidates (similarity > 0.7):\n"
            "  SPEAKER_0 ↔ SPEAKER_1 (0.710)\n"
            "\n"
            "=== SPEAKER TRANSITIONS ===\n"
            "SPEAKER_0 → SPEAKER_1: 3 times\n"
            "\n"
            "=== TRANSCRIPT ===\n\n"
            "[62:05] SPEAKER_0: so, we agree.\n\n"
            "[00:00] YOU: ok\n\n"
            "[00:05] SPEAKER_1: yes?\n\n");
  EXPECT_EQ(format_diarization_report(turns, {{0, 1, 0.7F}}, {}).find("HIGH"), std::string::npos);
}

TEST(SpeakerTurns, WordTimestampsFileIsCompactPerTurn) {
  testing::TempDir root;
  const auto path = root.path() / "x.word-timestamps.json";
  save_word_timestamps(path, {{{"Hi", 1.0F}, {"there", 1.5F}}, {{"Yes", 2.0F}}});
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "[[{\"text\":\"Hi\",\"start\":1.0},{\"text\":\"there\",\"start\":1.5}],[{\"text\":\"Yes\",\"start\":2.0}]]");
}

// ---- alignment --------------------------------------------------------------------------

TEST(Alignment, ConsolidationMergesReconcilesAndFills) {
  const auto merged = merge_segments({{0, 5, 0}, {5.1F, 8, 0}, {8.05F, 9, 1}});
  ASSERT_EQ(merged.size(), 2U);
  EXPECT_FLOAT_EQ(merged[0].end, 8.0F);
  EXPECT_EQ(merge_segments({{0, 5, 0}, {5.3F, 8, 0}}).size(), 2U);

  std::vector<SpeakerSegment> seams{{0, 9.7F, 1}, {9.8F, 9.95F, 3}, {10, 19.8F, 1}, {19.9F, 20.05F, 3}, {20.1F, 25, 0}};
  reconcile_chunk_artifact_speakers(seams);
  for (const auto& s : seams) EXPECT_NE(s.speaker_id, 3U);
  std::vector<SpeakerSegment> real{{0, 9.7F, 1}, {14.0F, 14.1F, 3}, {15, 19, 1}};
  reconcile_chunk_artifact_speakers(real);
  EXPECT_EQ(real[1].speaker_id, 3U);

  const auto filled = fill_segment_gaps({{3.0F, 4, 1}, {0, 2, 0}});
  EXPECT_FLOAT_EQ(filled[0].end, 2.99F);
  EXPECT_FLOAT_EQ(fill_segment_gaps({{0, 2, 0}, {3.5F, 4, 1}})[0].end, 2.0F);
}

TEST(Alignment, SentencesTakeTheirSpeakerWhole) {
  const auto words = [](std::vector<std::pair<std::string, float>> w) {
    std::vector<records::WordSpan> out;
    for (auto& [t, s] : w) out.push_back({t, s});
    return out;
  };
  // Wholly inside speaker 1.
  auto a = align_sentences_to_segments(words({{"We", 1.0F}, {"agree.", 1.4F}}), {{0.5F, 3, 1}});
  ASSERT_EQ(a.words.size(), 2U);
  EXPECT_EQ(a.words[0].speaker, 1U);
  EXPECT_EQ(a.words[1].reason, "sentence_overlap");
  EXPECT_FALSE(a.words[0].overlap_details.has_value());
  EXPECT_TRUE(a.report.multi_overlap_words.empty());
  // Speaker 0 for 2 s and speaker 1 for 1 s: not contested.
  auto b = align_sentences_to_segments(words({{"one", 0.0F}, {"two", 1.5F}, {"three.", 2.7F}}), {{0, 2, 0}, {2, 3, 1}});
  for (const auto& w : b.words) EXPECT_EQ(w.speaker, 0U);
  EXPECT_EQ(b.words[0].overlap_details, "spk0=2.000s, spk1=1.000s");
  ASSERT_EQ(b.report.multi_overlap_words.size(), 1U);
  EXPECT_EQ(b.report.multi_overlap_words[0].word, "[sentence: 3 words]");
  // In a silence: the nearest segment's speaker; no segments: no speaker.
  auto c = align_sentences_to_segments(words({{"Well...", 5.0F}, {"yes.", 5.2F}}), {{0, 1, 0}, {6, 8, 1}});
  EXPECT_EQ(c.words[0].speaker, 1U);
  EXPECT_EQ(c.words[0].reason, "sentence_nearest");
  EXPECT_EQ(c.report.nearest_fallback_words.size(), 2U);
  auto d = align_sentences_to_segments(words({{"hello", 1.0F}}), {});
  EXPECT_FALSE(d.words[0].speaker.has_value());
  EXPECT_EQ(d.report.words_no_speaker, 1U);
}

TEST(Alignment, ContestedSentenceSplitsAtTheComma) {
  // Speaker 0 until 1.2 s, speaker 1 from 1.2 s to 2.2 s: 1.2 against 1.0 over the sentence.
  const std::vector<records::WordSpan> words{{"first", 0.0F}, {"part,", 0.6F}, {"then", 1.2F}, {"the", 1.6F}, {"rest.", 1.9F}};
  auto a = align_sentences_to_segments(words, {{0, 1.2F, 0}, {1.2F, 2.2F, 1}});
  EXPECT_EQ(a.words[0].speaker, 0U);
  EXPECT_EQ(a.words[1].speaker, 0U);
  EXPECT_EQ(a.words[4].speaker, 1U);
  EXPECT_EQ(a.words[0].reason, "clause_overlap");
}

TEST(Alignment, LocalMicWords) {
  records::TranscriptSegment timed;
  timed.text = "a b";
  timed.word_timestamps = {{"a", 1.0}, {"  ", 1.2}, {"b", 1.5}};
  records::TranscriptSegment plain;
  plain.text = "  hi  ";
  plain.start_time = 4.0;
  records::TranscriptSegment blank;
  blank.text = "   ";
  const auto w = words_as_local_mic({timed, plain, blank});
  ASSERT_EQ(w.size(), 3U);
  EXPECT_EQ(w[2].text, "hi");
  EXPECT_EQ(w[2].reason, "local_mic_fallback");
  EXPECT_EQ(w[0].reason, "local_mic");
  EXPECT_EQ(w[0].speaker, records::kLocalSpeaker);
}


// A segment without word timings keeps its words, spread over its own span, so that the
// speaker of that stretch gets them; the timed ones keep the engine's times.
TEST(Alignment, SegmentWordsKeepUntimedTextAtTheSegmentsOwnTimes) {
  records::TranscriptSegment timed;
  timed.text = "good morning.";
  timed.start_time = 1.0;
  timed.end_time = 2.0;
  timed.word_timestamps = {{"good", 1.0}, {"morning.", 1.4}};
  records::TranscriptSegment untimed;
  untimed.text = "  closing   remark. ";
  untimed.start_time = 8.0;
  untimed.end_time = 9.0;
  records::TranscriptSegment blank;
  blank.text = " ";
  records::TranscriptSegment flushed;  // a flush: start and end are the same instant
  flushed.text = "bye.";
  flushed.start_time = 12.0;
  flushed.end_time = 12.0;
  const auto w = segment_words({timed, untimed, blank, flushed});
  const std::vector<std::pair<std::string, float>> want{
      {"good", 1.0F}, {"morning.", 1.4F}, {"closing", 8.0F}, {"remark.", 8.5F}, {"bye.", 12.0F}};
  ASSERT_EQ(w.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(w[i].text, want[i].first) << i;
    EXPECT_FLOAT_EQ(w[i].start, want[i].second) << i;
  }
  // Aligned over two speakers, the untimed words belong to the speaker of their stretch.
  const auto a = align_sentences_to_segments(w, {{0.0F, 5.0F, 0}, {6.0F, 13.0F, 1}});
  EXPECT_EQ(a.words[2].speaker, 1U);
  EXPECT_EQ(a.words[3].speaker, 1U);
  EXPECT_EQ(a.words[0].speaker, 0U);
}

}  // namespace
}  // namespace kelvra::diarization
