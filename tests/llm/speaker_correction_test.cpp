// Cutting JSON out of model answers and applying speaker corrections to diarized words.

#include "llm/speaker_correction.hpp"

#include <gtest/gtest.h>

#include "json/reader.hpp"

namespace kelvra::llm {
namespace {

// A fence is stripped with or without a language tag or a closing fence, and words around a JSON
// value are cut off. Objects listed with commas between them gain brackets, so that they form one
// array. Text with no complete value comes back trimmed.
TEST(ExtractLlmJson, Cases) {
  const std::pair<std::string, std::string> cases[] = {
      {"Sure:\n```json\n{\"a\": 1}\n```\nthanks", "{\"a\": 1}"},
      {"```{\"a\":1}```", "{\"a\":1}"},
      {"```json\n{\"a\": [1]} and no closing fence", "{\"a\": [1]}"},
      {"{\"a\":1}, {\"b\":2}", "[{\"a\":1}, {\"b\":2}]"},
      {"{\"a\":1},\n{\"b\":2}", "[{\"a\":1},\n{\"b\":2}]"},
      {"the answer: {\"a\":1} hope it helps", "{\"a\":1}"},
      {"  [1, 2] trailing", "[1, 2]"},
      {"[{\"a\":1}, {\"b\":2}]", "[{\"a\":1}, {\"b\":2}]"},
      {"  plain words  ", "plain words"},
      {"{ unclosed", "{ unclosed"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(extract_llm_json(in), out) << in;
}

TEST(SpeakerLabels, ParseAndResolve) {
  EXPECT_EQ(parse_speaker_label("SPEAKER_7"), 7u);
  EXPECT_EQ(parse_speaker_label("7"), 7u);
  EXPECT_EQ(parse_speaker_label("+7"), 7u);
  EXPECT_EQ(parse_speaker_label("SPEAKER_+7"), 7u);
  // A sign alone, a minus or a trailing letter spoils the label. The last value is above the
  // 64-bit maximum of 18446744073709551615 and is refused, not wrapped.
  for (const char* bad : {"Speaker_7", "SPEAKER_", "SPEAKER_-1", "", "+", "7a", "99999999999999999999"}) {
    EXPECT_EQ(parse_speaker_label(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(resolve_merge_chain(1, {{1, 2}, {2, 3}}), 3u);
  // Goes from 1 to 2, finds that 2 leads back to 1, which was already visited, and stays at 2.
  EXPECT_EQ(resolve_merge_chain(1, {{1, 2}, {2, 1}}), 2u) << "a cycle ends";
  EXPECT_EQ(resolve_merge_chain(5, {{1, 2}}), 5u);
}

records::SpeakerWord word(std::string text, float start, std::optional<std::uint64_t> speaker) {
  return {std::move(text), start, speaker, "overlap", std::nullopt};
}

TEST(ApplySpeakerCorrection, MergedSpeakersFormOneRunUnderTheTargetsLabel) {
  const std::vector<records::SpeakerWord> words = {
      word("Welcome.", 1.5, 0), word("Well...", 3, 2),  word("ok", 4, 0),   word("then!", 5, 0),
      word("stray", 6, std::nullopt), word("Bye", 61.7f, 1), word("now", 62, 1),
  };
  const auto out = apply_speaker_correction_json(
      words, "```json\n{\"speaker_map\": {\"SPEAKER_0\": {\"name\": null, \"role\": \"Host\"}, \"SPEAKER_2\": "
             "{\"name\": \"Zed\", \"role\": \"x\"}}, \"merges\": [{\"from\": \"SPEAKER_2\", \"to\": \"0\", \"reason\": \"r\"},"
             " {\"from\": \"nobody\", \"to\": \"SPEAKER_1\"}]}\n```");
  ASSERT_TRUE(out) << out.error();
  // Speaker 0 has no name, so its role is the label, and Zed is lost with the merged speaker 2.
  // The merge from "nobody" names no readable speaker and is skipped; speaker 1 is not in the map
  // and keeps its plain label. The word without a speaker is left out. Within the run a full stop
  // starts a new line but three dots do not, and times are cut to whole seconds: 61.7 gives 01:01.
  EXPECT_EQ(*out, "[00:01] Host: Welcome.\n[00:03] Well... ok then!\n\n[01:01] SPEAKER_1: Bye now\n");
  EXPECT_EQ(apply_speaker_correction_json({}, R"({"speaker_map": {}})"), std::string());
  const auto bad = apply_speaker_correction_json(words, "no json");
  ASSERT_FALSE(bad);
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the parser's own words open.
  EXPECT_EQ(bad.error().rfind("Failed to parse LLM JSON: ", 0), 0u) << bad.error();
}

TEST(SpeakerWordJson, Entries) {
  const auto read = [](const char* text) { return parse_speaker_word_json(*json::parse(text)); };
  const auto full = read(R"({"text": "hi", "start": 1, "speaker": 3, "reason": "llm_text"})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->speaker, 3u);
  EXPECT_EQ(full->reason, "llm_text");
  EXPECT_EQ(full->start, 1.0f);
  // A speaker that is null, negative or written as 3.0 does not reject the entry; the word is kept
  // without a speaker.
  for (const char* no_speaker : {R"({"text": "a", "start": 1.5, "speaker": null})", R"({"text": "a", "start": 1, "speaker": -1})",
                                 R"({"text": "a", "start": 1, "speaker": 3.0})"}) {
    const auto w = read(no_speaker);
    ASSERT_TRUE(w) << no_speaker;
    EXPECT_EQ(w->speaker, std::nullopt) << no_speaker;
    EXPECT_EQ(w->reason, "");
  }
  // The speaker key itself is required, though its value may be null. Text and start are not
  // converted from other types.
  for (const char* none : {R"({"text": "a", "start": 1})", R"({"text": 1, "start": 1, "speaker": 0})",
                           R"({"text": "a", "start": "1", "speaker": 0})", "[]"}) {
    EXPECT_FALSE(read(none)) << none;
  }
}

}  // namespace
}  // namespace kelvra::llm
