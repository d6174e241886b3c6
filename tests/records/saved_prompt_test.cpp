/*
 * Checks how saved prompts, records of a system prompt and a user prompt template kept by task
 * name, are written and read as JSON. One fixture goes out in the pretty and the compact form and
 * comes back through both the text reader and the value reader, so a change on either side shows
 * up as a difference. Error texts are compared whole, position included.
 */
#include "records/saved_prompt.hpp"

#include <string>

#include <gtest/gtest.h>

#include "json/reader.hpp"

#include "support/files.hpp"
#include "records_test_helpers.hpp"

namespace kelvra::records {
namespace {

using test::error_of;
using test::golden;

const SavedPrompt kSummarize{"You summarize.\nKeep \"names\" and C:\\paths.", "Summarize:\n\n{{text}}"};

TEST(SavedPrompts, FileFormOfOneEntryMatchesTheGoldenText) {
  const std::string file = testing::read_file(std::string(KELVRA_RECORDS_GOLDEN) + "/saved_prompt_one.json");
  ASSERT_FALSE(file.empty());
  const SavedPrompts prompts{{"core-summarize", kSummarize}};
  EXPECT_EQ(serialize_saved_prompts_pretty(prompts), file);
  EXPECT_EQ(json::from_text<SavedPrompts>(file).value(), prompts);

  const std::string compact = serialize_saved_prompts(prompts);
  EXPECT_EQ(compact,
            R"({"core-summarize":{"system_prompt":"You summarize.\nKeep \"names\" and C:\\paths.",)"
            R"("user_prompt_template":"Summarize:\n\n{{text}}"}})");
  EXPECT_EQ(json::from_value<SavedPrompts>(kelvra::json::parse(compact).value()).value(), prompts);
  // The record's own text is cut out of the file form: the opening brace, the quoted task name and
  // the colon take 18 characters, and the length less 19 also leaves out the last brace. Another
  // task name needs another offset.
  EXPECT_EQ(serialize_saved_prompt(kSummarize), compact.substr(18, compact.size() - 19));
  EXPECT_EQ(serialize_saved_prompt_pretty({"a", ""}), "{\n  \"system_prompt\": \"a\",\n  \"user_prompt_template\": \"\"\n}");

  EXPECT_EQ(serialize_saved_prompts_pretty({}), "{}");
  EXPECT_EQ(serialize_saved_prompts({}), "{}");
}

TEST(SavedPrompts, ReadingRules) {
  // The later of two entries for one task wins; unknown keys inside a record are skipped.
  const auto twice = json::from_text<SavedPrompts>(
      R"({"t":{"system_prompt":"old","user_prompt_template":"x"},)"
      R"( "t":{"note":[1,{}],"system_prompt":"new","user_prompt_template":"y"}})");
  ASSERT_TRUE(twice) << twice.error();
  EXPECT_EQ(*twice, (SavedPrompts{{"t", {"new", "y"}}}));

  EXPECT_EQ(json::from_text<SavedPrompt>(R"(["s","u"])").value(), (SavedPrompt{"s", "u"}));
  struct Case {
    const char* text;
    const char* error;
  };
  // Columns count from 1 and point at the last character read: a missing field is known at the
  // closing brace (21), a duplicate at the closing quote of the second key (36).
  const Case cases[] = {
      {R"({"system_prompt":"s"})", "missing field `user_prompt_template` at line 1 column 21"},
      {R"({"user_prompt_template":"u"})", "missing field `system_prompt` at line 1 column 28"},
      {R"({"system_prompt":"s","system_prompt":"t","user_prompt_template":"u"})",
       "duplicate field `system_prompt` at line 1 column 36"},
      {R"(["s"])", "invalid length 1, expected struct SavedPrompt with 2 elements at line 1 column 5"},
      {R"({"system_prompt":null,"user_prompt_template":"u"})", "invalid type: null, expected a string at line 1 column 21"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(json::from_text<SavedPrompt>(c.text)), c.error) << c.text;
}

}  // namespace
}  // namespace kelvra::records
