/*
 * Checks the JSON forms of the smaller records around the settings: the lists of shortcuts, wake
 * words and custom prompts, the streaming parameters a command receives, and the messages for the
 * user interface. Lists are read from text, so their errors carry a line and column. Command
 * arguments are read from an already parsed value, so their errors carry the argument and command
 * name instead. Missing, null and repeated fields are refused, while unknown keys are skipped.
 */
#include "records/settings_parts.hpp"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/command.hpp"
#include "json/reader.hpp"

namespace kelvra::records {
namespace {

TEST(SettingsParts, ListRecordsReadStrictly) {
  struct Case {
    const char* text;
    const char* error;  // empty: reads
  };
  // Columns count through the whole list, not from the start of a record: the record's closing
  // brace is character 19, and the inner bracket of the short array is character 8.
  const Case shortcuts[] = {
      {"[]", ""},
      {R"([{"trigger": "brb", "expansion": "be right back", "extra": [1]}])", ""},
      {R"([["brb", "be right back"]])", ""},
      {R"([{"trigger": "brb"}])", "missing field `expansion` at line 1 column 19"},
      {R"([{"trigger": "brb", "expansion": null}])", "invalid type: null, expected a string at line 1 column 37"},
      {R"([{"trigger": "a", "trigger": "b", "expansion": "c"}])", "duplicate field `trigger` at line 1 column 27"},
      {R"([["brb"]])", "invalid length 1, expected struct Shortcut with 2 elements at line 1 column 8"},
  };
  for (const auto& c : shortcuts) {
    SCOPED_TRACE(c.text);
    auto read = json::from_text<std::vector<Shortcut>>(c.text);
    if (*c.error == '\0') {
      EXPECT_TRUE(read) << read.error();
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.error);
    }
  }
  auto wake = json::from_text<std::vector<WakeWord>>(R"([{"action": "somethingElse", "trigger": "hey"}])");
  ASSERT_TRUE(wake) << wake.error();
  // An action is read as plain text with no check of its wording, and the two keys may come in
  // either order.
  EXPECT_EQ((*wake)[0].action, "somethingElse");
}

TEST(SettingsParts, CustomPromptsWriteCompactAndDropUnknownKeys) {
  EXPECT_EQ(serialize_custom_prompts({}), "[]");
  auto prompts = json::from_text<std::vector<CustomPrompt>>(
      R"([{"template": "Sum up:\n{{text}}", "name": "Summary", "id": "s", "colour": "red"}])");
  ASSERT_TRUE(prompts) << prompts.error();
  // Keys come out as id, name, template although they were read in the opposite order, and colour
  // is gone because the record has no place for it.
  EXPECT_EQ(serialize_custom_prompts(*prompts), R"([{"id":"s","name":"Summary","template":"Sum up:\n{{text}}"}])");
  auto missing = json::from_text<std::vector<CustomPrompt>>(R"([{"id": "s", "name": "Summary"}])");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `template` at line 1 column 31");
}

TEST(SettingsParts, StreamingParamsFromACommandArgument) {
  // Builds a new object with each key at its default on every call, so a case can remove or change
  // one key without touching the others. Going through the written text keeps the key names in
  // step with the record.
  const auto full = [] { return *json::parse(json::to_compact(StreamingParams{})); };
  struct Case {
    const char* name;
    nlohmann::json params;
    const char* error;  // empty: reads
  };
  auto without_path = full();
  without_path.erase("hotwords_bpe_model_path");
  auto too_wide = full();
  too_wide["max_active_paths"] = 3000000000LL;
  auto integer_rule = full();
  integer_rule["rule1_min_trailing_silence"] = 2;
  auto null_bool = full();
  null_bool["enable_endpoint"] = nullptr;
  auto extra = full();
  extra["unknown"] = {1, 2};
  const Case cases[] = {
      {"defaults", full(), ""},
      {"unknown key", extra, ""},
      {"integer float", integer_rule, ""},
      {"array form",
       nlohmann::json::array({"greedy_search", false, 1, 2, 3, 8, 2.5, true, "a b", "bpe", "/m/bpe.model"}), ""},
      {"missing key", without_path,
       "invalid args `params` for command `set_sherpa_params`: missing field `hotwords_bpe_model_path`"},
      {"too wide", too_wide,
       "invalid args `params` for command `set_sherpa_params`: invalid value: integer `3000000000`, expected i32"},
      {"null", null_bool,
       "invalid args `params` for command `set_sherpa_params`: invalid type: null, expected a boolean"},
      {"short array", nlohmann::json::array({"greedy_search", false}),
       "invalid args `params` for command `set_sherpa_params`: invalid length 2, expected struct StreamingParams with "
       "11 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The outer braces hold one pair whose first part is a string, which nlohmann::json takes as
    // an object with the key params and not as an array.
    const nlohmann::json payload = {{"params", c.params}};
    auto read = json::arg<StreamingParams>(payload, "params", "set_sherpa_params");
    if (*c.error == '\0') {
      EXPECT_TRUE(read) << read.error();
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.error);
    }
  }
  auto two = json::from_value<StreamingParams>(integer_rule);
  EXPECT_EQ(two->rule1_min_trailing_silence, 2.0F);
  auto array = json::from_value<StreamingParams>(
      nlohmann::json::array({"greedy_search", false, 1, 2, 3, 8, 2.5, true, "a b", "bpe", "/m/bpe.model"}));
  // These are the sixth, seventh and eighth values of the array. They differ from the defaults 4,
  // 1.5 and false, so a reader that left the defaults in place would fail here.
  EXPECT_EQ(array->max_active_paths, 8);
  EXPECT_EQ(array->hotwords_score, 2.5F);
  EXPECT_TRUE(array->hotwords_enabled);
}

TEST(SettingsParts, MessageForms) {
  StreamingParams p;
  // Floats come out in their shortest form: 2.4F widened to double would print as
  // 2.4000000953674316. A whole value such as 20.0 keeps its fraction.
  EXPECT_EQ(json::to_compact(p),
            R"({"decoding_method":"modified_beam_search","enable_endpoint":true,"rule1_min_trailing_silence":2.4,)"
            R"("rule2_min_trailing_silence":1.2,"rule3_min_utterance_length":20.0,"max_active_paths":4,)"
            R"("hotwords_score":1.5,"hotwords_enabled":false,"hotwords_list":"","hotwords_mode":"cjkchar",)"
            R"("hotwords_bpe_model_path":""})");
  // A message to the user interface shows a value that is not finite as null.
  p.hotwords_score = std::numeric_limits<float>::quiet_NaN();
  EXPECT_NE(json::to_compact(p).find(R"("hotwords_score":null)"), std::string::npos);

  EXPECT_EQ(json::to_compact(LlmGpuSettings{true, {{"m", 12}}}), R"({"enabled":true,"layers_per_model":{"m":12}})");
  SettingsTestReport report{2, 1, 1, {{"load", true, "ok"}, {"save", false, "disk full"}}};
  EXPECT_EQ(json::to_compact(report),
            R"({"total":2,"passed":1,"failed":1,"results":[{"name":"load","passed":true,"message":"ok"},)"
            R"({"name":"save","passed":false,"message":"disk full"}]})");
}

}  // namespace
}  // namespace kelvra::records
