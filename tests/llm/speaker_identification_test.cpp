// Naming the speakers of a transcript's turns from a language model's answers: the numbered
// turns and the instruction it is shown, the reading of its answer, and the words and segments
// built from the slots.

#include <gtest/gtest.h>

#include "llm/speaker_correction.hpp"

namespace kelvra::llm {
namespace {

records::TranscriptSegment segment(std::string text, double start, double end,
                                   std::vector<records::WordPair> words = {}) {
  records::TranscriptSegment s;
  s.text = std::move(text);
  s.start_time = start;
  s.end_time = end;
  s.word_timestamps = std::move(words);
  return s;
}

TEST(SpeakerIdentification, NumberedTurnsKeepSegmentPositions) {
  const std::vector<records::TranscriptSegment> chunk = {
      segment("  Hello there ", 0.4, 1), segment(" \t ", 2, 3), segment("Hi", 61.7, 62), segment("Later", -3, 0),
      segment("Long", 6000.9, 6001)};
  EXPECT_EQ(format_numbered_turns(chunk, 40),
            "[40] (00:00) Hello there\n[42] (01:01) Hi\n[43] (00:00) Later\n[44] (100:00) Long\n");
  EXPECT_EQ(format_numbered_turns({segment("", 0, 1), segment(" ", 1, 2)}, 0), "");
  EXPECT_EQ(format_numbered_turns({}, 0), "");
}

TEST(SpeakerIdentification, InstructionTextIsExact) {
  const std::string instruction =
      "You are an expert at speaker diarization. You receive a transcript split into numbered turns with timestamps. "
      "Decide which speaker said each turn, using conversational cues (questions vs answers, addressing by name, "
      "topic, style, turn-taking). Number speakers 0, 1, 2, \xE2\x80\xA6 in order of first appearance and REUSE the "
      "same number for the same person throughout. Respond with ONLY JSON, no prose: "
      "{\"turns\":[{\"turn_index\":<n>,\"speaker_id\":<id>}]} \xE2\x80\x94 include every turn index shown.";
  EXPECT_EQ(instruction.size(), 478u);
  EXPECT_EQ(build_speaker_identification_prompt({}), instruction);
  EXPECT_EQ(build_speaker_identification_prompt({0, 2, 7}),
            instruction +
                " Speakers already identified earlier: [0, 2, 7]. Keep using those ids for the same people; only "
                "introduce a new id for a genuinely new speaker.");
}

TEST(SpeakerIdentification, AnswerFillsTheChunksSlots) {
  using Slots = std::vector<std::optional<std::uint64_t>>;
  const std::optional<std::uint64_t> _;
  struct Case {
    const char* answer;
    std::size_t first;
    std::size_t count;
    Slots slots;
  };
  const Case cases[] = {
      {R"([{"turn_index": 3, "speaker_id": 1}])", 0, 5, {_, _, _, 1u, _}},
      {R"(Here you go: {"turns":[{"turn_index":40,"speaker_id":0},{"turn_index":41,"speaker_id":2}]} done)", 40, 3,
       {0u, 2u, _}},
      // A later entry for the same turn wins; turns outside the chunk are ignored.
      {R"({"turns":[{"turn_index":1,"speaker_id":0},{"turn_index":1,"speaker_id":3},{"turn_index":9,"speaker_id":1},)"
       R"({"turn_index":0,"speaker_id":4}]})",
       1, 2, {3u, _}},
      // The short keys, and entries that do not count: a string, a fraction, a negative
      // number, null, no speaker, not an object.
      {R"([{"index": 0, "speaker": 1}, {"turn_index": "1", "speaker_id": 1}, {"turn_index": 2, "speaker_id": 1.0},)"
       R"( {"turn_index": 3, "speaker_id": -1}, {"turn_index": 4, "speaker_id": null}, {"turn_index": 5}, 7])",
       0, 6, {1u, _, _, _, _, _}},
      {R"([{"turn_index": 3.0, "speaker_id": 1}, {"turn_index": 1e0, "speaker_id": 1}])", 0, 5, {_, _, _, _, _}},
      {"```json\n{\"turns\": [{\"turn_index\": 0, \"speaker_id\": 2}]}\n```", 0, 1, {2u}},
      {"not json at all", 0, 2, {_, _}},
      {R"({"speakers": [{"turn_index": 0, "speaker_id": 1}]})", 0, 1, {_}},
      {R"([{"turn_index": 0, "speaker_id": 1},])", 0, 1, {_}},  // not standard JSON
  };
  for (const auto& c : cases) EXPECT_EQ(parse_llm_turn_speakers(c.answer, c.first, c.count), c.slots) << c.answer;
}

TEST(SpeakerIdentification, SlotsGiveWordsAndSegments) {
  const std::optional<std::uint64_t> _;
  const std::vector<records::TranscriptSegment> turns = {
      segment(" one ", 0, 1), segment("two", 1, 2), segment("  ", 2, 3), segment("three", 3, 4),
      segment("four five", 4.25, 5.5, {{"four", 4.5}, {" five", 4.25}}), segment("six", 6, 7)};
  // Slot 0 empty: speaker 0 until the first assigned turn; the slot of a blank turn is not
  // read; the slots end before the last turn, which keeps the speaker before it.
  const auto out = apply_llm_turn_speakers(turns, {_, 1u, 5u, _, 0u});
  ASSERT_EQ(out.segments.size(), 5u);
  const std::uint64_t segment_speakers[] = {0, 1, 1, 0, 0};
  const float segment_starts[] = {0, 1, 3, 4.25f, 6};
  for (std::size_t i = 0; i < out.segments.size(); ++i) {
    EXPECT_EQ(out.segments[i].speaker_id, segment_speakers[i]) << i;
    EXPECT_EQ(out.segments[i].start, segment_starts[i]) << i;
  }
  EXPECT_EQ(out.segments[3].end, 5.5f);
  // Words by start (stable): the turn's word timestamps as stored, else its trimmed text.
  const std::vector<std::pair<std::string, std::uint64_t>> words = {
      {"one", 0}, {"two", 1}, {"three", 1}, {" five", 0}, {"four", 0}, {"six", 0}};
  ASSERT_EQ(out.words.size(), words.size());
  for (std::size_t i = 0; i < words.size(); ++i) {
    EXPECT_EQ(out.words[i].text, words[i].first) << i;
    EXPECT_EQ(out.words[i].speaker, words[i].second) << i;
    EXPECT_EQ(out.words[i].reason, "llm_text");
    EXPECT_FALSE(out.words[i].overlap_details);
  }
  EXPECT_EQ(out.words[3].start, 4.25f);

  // The example of slots [absent, 1, absent, 0] over four turns: 0, 1, 1, 0.
  const auto four = apply_llm_turn_speakers(
      {segment("a", 0, 1), segment("b", 1, 2), segment("c", 2, 3), segment("d", 3, 4)}, {_, 1u, _, 0u});
  std::vector<std::uint64_t> got;
  for (const auto& s : four.segments) got.push_back(s.speaker_id);
  EXPECT_EQ(got, (std::vector<std::uint64_t>{0, 1, 1, 0}));
  // Words with equal starts keep their turn order.
  const auto ties = apply_llm_turn_speakers({segment("x", 1, 2), segment("y", 1, 2)}, {2u, 3u});
  ASSERT_EQ(ties.words.size(), 2u);
  EXPECT_EQ(ties.words[0].text, "x");
  EXPECT_EQ(ties.words[1].speaker, 3u);
}

}  // namespace
}  // namespace kelvra::llm
