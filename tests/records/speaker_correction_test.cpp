/*
 * Exercises the JSON forms of speaker corrections in both directions, comparing whole error texts
 * and whole outputs. A correction is read strictly, so one bad field fails the read with a message
 * and a position. Suggestions are read leniently from a parsed value, where a bad key just leaves
 * its own field empty. The user's name changes arrive as a command argument, and from there they
 * are written either to the corrections file or as a correction that the strict reader accepts
 * again.
 */
#include "records/speaker_correction.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/command.hpp"
#include "json/reader.hpp"

namespace kelvra::records {
namespace {

// Reads corrections straight from text, so each error ends with a line and column. The rows also
// show which fields may be absent: `merges` may be left out, `speaker_map` may not.
TEST(SpeakerCorrection, CorrectionReader) {
  struct Case {
    const char* text;
    const char* error;  // empty: reads
  };
  // A missing field is reported at the closing brace: `{"merges": []}` has 14 characters, hence
  // column 14. A refused scalar is reported at its last character, so the null in columns 31 to 34
  // gives column 34. Later checks pick rows 1 and 2 by index, so new rows belong after them.
  const Case cases[] = {
      {R"({"speaker_map": {}})", ""},
      {R"({"speaker_map": {"SPEAKER_0": {"role": "host"}}, "mentioned_names": ["Ann"], "companies": []})", ""},
      {R"({"speaker_map": {"SPEAKER_0": ["Ann", "host"]}, "merges": [["SPEAKER_1", "SPEAKER_0"]]})", ""},
      {R"({"merges": []})", "missing field `speaker_map` at line 1 column 14"},
      {R"({"speaker_map": {"SPEAKER_0": {"name": "Ann"}}})", "missing field `role` at line 1 column 45"},
      {R"({"speaker_map": {}, "merges": null})", "invalid type: null, expected a sequence at line 1 column 34"},
      {R"({"speaker_map": {}, "merges": [{"from": "SPEAKER_1"}]})", "missing field `to` at line 1 column 52"},
      {R"({"speaker_map": []})", "invalid type: sequence, expected a map at line 1 column 16"},
      {R"([])", "invalid length 0, expected struct SpeakerCorrectionResult with 2 elements at line 1 column 2"},
      {R"({"speaker_map": {"S": [null]}})",
       "invalid length 1, expected struct SpeakerMapping with 3 elements at line 1 column 28"},
      {R"({"speaker_map": {}, "merges": ["a"]})",
       "invalid type: string \"a\", expected struct SpeakerMerge at line 1 column 34"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = json::from_text<SpeakerCorrectionResult>(c.text);
    if (*c.error == '\0') {
      EXPECT_TRUE(read) << read.error();
    } else {
      // Leaves the test when a bad text reads, so that error() is not asked of a successful read.
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.error);
    }
  }
  // Row 1 gives a role and nothing else: the absent confidence becomes "medium", while the absent
  // name stays unset.
  auto mapping = json::from_text<SpeakerCorrectionResult>(cases[1].text)->speaker_map.at("SPEAKER_0");
  EXPECT_EQ(mapping.confidence, "medium");
  EXPECT_FALSE(mapping.name);
  // Row 2 uses the array forms, where position decides the field: name then role, and from then
  // to. The trailing confidence and reason may be left off, and the reason then reads as empty
  // text.
  auto arrays = *json::from_text<SpeakerCorrectionResult>(cases[2].text);
  EXPECT_EQ(arrays.speaker_map.at("SPEAKER_0").name, "Ann");
  EXPECT_EQ(arrays.merges[0].reason, "");
  // Speaker ids are map keys, so a repeated id is not an error here: the second entry replaces the
  // first and the role ends as "b".
  auto later = json::from_text<SpeakerCorrectionResult>(
      R"({"speaker_map": {"SPEAKER_0": {"role": "a"}, "SPEAKER_0": {"role": "b"}}})");
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(later->speaker_map.at("SPEAKER_0").role, "b");
}

TEST(SpeakerCorrection, SuggestionsReadKeyByKey) {
  // Mixes good and bad parts. SPEAKER_0 has no role, the merge has no `from`, and `companies`
  // comes twice, where parsing keeps the later list and the bad text is gone before the
  // suggestions are read.
  auto answer = json::parse(R"({
    "speaker_map": {"SPEAKER_0": {"name": "Ann"}, "SPEAKER_1": {"name": null, "role": "guest", "confidence": "low"}},
    "merges": [{"to": "SPEAKER_0"}],
    "mentioned_names": ["Ann", "Bo"],
    "companies": "not a list",
    "companies": ["Acme"]
  })");
  ASSERT_TRUE(answer) << answer.error();
  const auto s = speaker_suggestions_from_value(*answer);
  // One merge without `from` empties the list, yet the other keys are still read.
  EXPECT_TRUE(s.merges.empty());
  ASSERT_EQ(s.speaker_map.size(), 2U);
  EXPECT_EQ(s.speaker_map.at("SPEAKER_0").name, "Ann");
  // A missing role is tolerated here and becomes empty text, whereas the strict reader refuses it.
  EXPECT_EQ(s.speaker_map.at("SPEAKER_0").role, "");
  EXPECT_EQ(s.mentioned_names, (std::vector<std::string>{"Ann", "Bo"}));
  EXPECT_EQ(s.companies, std::vector<std::string>{"Acme"});
  // The written form has no confidence, although SPEAKER_1 came with "low", and it shows an absent
  // name as null.
  EXPECT_EQ(json::to_compact(s),
            R"({"merges":[],"speaker_map":{"SPEAKER_0":{"name":"Ann","role":""},"SPEAKER_1":{"name":null,"role":"guest"}},)"
            R"("mentioned_names":["Ann","Bo"],"companies":["Acme"]})");

  // A role of the wrong type drops the whole speaker map, and a number in place of a list drops
  // the names, but the valid merge survives. The reader returns a plain value, so a caller sees no
  // error.
  const auto bad_map = speaker_suggestions_from_value(*json::parse(
      R"({"speaker_map": {"SPEAKER_0": {"role": 3}}, "merges": [{"from": "a", "to": "b"}], "mentioned_names": 1})"));
  EXPECT_TRUE(bad_map.speaker_map.empty());
  EXPECT_TRUE(bad_map.mentioned_names.empty());
  ASSERT_EQ(bad_map.merges.size(), 1U);
  EXPECT_EQ(json::to_compact(bad_map.merges[0]), R"({"from":"a","to":"b","reason":""})");
  // An answer that is not an object gives four empty fields.
  EXPECT_EQ(json::to_compact(speaker_suggestions_from_value(nlohmann::json::array())),
            R"({"merges":[],"speaker_map":{},"mentioned_names":[],"companies":[]})");
}

// Reads changes the way a command receives them, from an already parsed payload, so the errors
// name the argument and the command and have no line or column.
TEST(SpeakerCorrection, NameChangesFromTheCommand) {
  struct Case {
    const char* changes;
    const char* error;  // empty: reads
  };
  // The array form goes by position: id, new name, role, company, merge target. The last three may
  // be cut off or null, but `[1]` fails because the name is required. A fraction is an invalid
  // type, while -1 is an integer out of range and so an invalid value.
  const Case cases[] = {
      {R"([{"speaker_id": 1, "new_name": "Ann"}])", ""},
      {R"([{"speaker_id": 1, "new_name": "Ann", "role": null, "merge_into": null, "x": 1}])", ""},
      {R"([[2, "Bo", "host", "Acme", 0]])", ""},
      {R"([[1, "Bob"]])", ""},
      {R"([[1, "Bob", "host"]])", ""},
      {R"([[1, "Bob", null, "Acme"]])", ""},
      {R"([{"speaker_id": 1.5, "new_name": "Ann"}])",
       "invalid args `changes` for command `update_speaker_names`: invalid type: floating point `1.5`, expected u64"},
      {R"([{"speaker_id": "1", "new_name": "Ann"}])",
       "invalid args `changes` for command `update_speaker_names`: invalid type: string \"1\", expected u64"},
      {R"([{"speaker_id": 1, "new_name": "Ann", "merge_into": -1}])",
       "invalid args `changes` for command `update_speaker_names`: invalid value: integer `-1`, expected u64"},
      {R"([[1]])",
       "invalid args `changes` for command `update_speaker_names`: invalid length 1, expected struct SpeakerNameChange "
       "with 5 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.changes);
    // The braces hold one pair that starts with a string, which the JSON library turns into an
    // object with the key `changes`.
    const nlohmann::json payload = {{"changes", *json::parse(c.changes)}};
    auto read = json::arg<std::vector<SpeakerNameChange>>(payload, "changes", "update_speaker_names");
    if (*c.error == '\0') {
      EXPECT_TRUE(read) << read.error();
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.error);
    }
  }
  // A short array form takes the absent role, company and merge target.
  auto bob = json::from_value<SpeakerNameChange>(*json::parse(R"([1, "Bob"])"));
  ASSERT_TRUE(bob) << bob.error();
  EXPECT_EQ(bob->speaker_id, 1U);
  EXPECT_EQ(bob->new_name, "Bob");
  // Tests whether the fields are present, not their values: a merge target of 0 would count as set
  // and fail this.
  EXPECT_FALSE(bob->role || bob->company || bob->merge_into);
  auto host = json::from_value<SpeakerNameChange>(*json::parse(R"([1, "Bob", "host"])"));
  ASSERT_TRUE(host) << host.error();
  EXPECT_EQ(host->role, "host");
  EXPECT_FALSE(host->company || host->merge_into);
  // The null holds the place of the role, so that "Acme" lands in company.
  auto from_text = json::from_text<SpeakerNameChange>(R"([3, "Cy", null, "Acme"])");
  ASSERT_TRUE(from_text) << from_text.error();
  EXPECT_EQ(from_text->company, "Acme");
  EXPECT_FALSE(from_text->role || from_text->merge_into);

  // A key repeated in a message keeps its last value.
  auto repeated = json::from_value<SpeakerNameChange>(*json::parse(R"({"speaker_id": 1, "new_name": "A", "new_name": "B"})"));
  ASSERT_TRUE(repeated) << repeated.error();
  EXPECT_EQ(repeated->new_name, "B");
}

// Pins the exact file text: two-space indent, keys in alphabetical order and no final newline.
// Absent fields are left out and not written as null, while a merge target of 0 counts as set and
// is written.
TEST(SpeakerCorrection, CorrectionsFileSortsKeysAndLeavesOutAbsentOnes) {
  EXPECT_EQ(serialize_speaker_corrections({{1, "Ann", std::nullopt, std::nullopt, std::nullopt}}),
            "{\n  \"changes\": [\n    {\n      \"new_name\": \"Ann\",\n      \"speaker_id\": 1\n    }\n  ]\n}");
  EXPECT_EQ(serialize_speaker_corrections({{2, "Bo", "host", "Acme", 0}}),
            "{\n  \"changes\": [\n    {\n      \"company\": \"Acme\",\n      \"merge_into\": 0,\n      \"new_name\": \"Bo\",\n"
            "      \"role\": \"host\",\n      \"speaker_id\": 2\n    }\n  ]\n}");
  EXPECT_EQ(serialize_speaker_corrections({}), "{\n  \"changes\": []\n}");
  // Read back as a value, as the transcript view does.
  auto back = json::from_value<SpeakerCorrections>(*json::parse(serialize_speaker_corrections({{2, "Bo", "host", "Acme", 0}})));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->changes[0].merge_into, 0U);
}

TEST(SpeakerCorrection, CorrectionBuiltFromTheUsersEdits) {
  // Number 2 becomes SPEAKER_2 and its merge target 0 becomes SPEAKER_0, so this one change yields
  // both a map entry and a merge. The first change has no role and gets "participant"; its absent
  // company is left out. Confidence is "high" for both.
  const std::string text = correction_from_changes({{1, "Ann", std::nullopt, std::nullopt, std::nullopt},
                                                    {2, "Bo", "host", "Acme", 0}});
  EXPECT_EQ(text,
            R"({"merges":[{"from":"SPEAKER_2","reason":"Manual merge","to":"SPEAKER_0"}],)"
            R"("speaker_map":{"SPEAKER_1":{"confidence":"high","name":"Ann","role":"participant"},)"
            R"("SPEAKER_2":{"company":"Acme","confidence":"high","name":"Bo","role":"host"}}})");
  // The built text must satisfy the strict reader, which needs a role for every speaker.
  auto read = json::from_text<SpeakerCorrectionResult>(text);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->speaker_map.at("SPEAKER_2").name, "Bo");
  EXPECT_EQ(read->merges.at(0).to, "SPEAKER_0");
  EXPECT_EQ(correction_from_changes({}), R"({"merges":[],"speaker_map":{}})");
}

}  // namespace
}  // namespace kelvra::records
