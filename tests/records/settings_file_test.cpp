/*
 * Checks the settings file from reading to writing. parse_settings turns text into a
 * PersistentSettings, filling absent keys with defaults, and serialize_settings writes it back,
 * leaving out the read-only keys. Templates at the top compare, at compile time, the members of
 * each section with the keys described for the file. The other tests pin defaults, error texts,
 * field ids and the exact written bytes, so a new setting usually means changes to the golden file
 * and the counts here.
 */
#include "records/settings_file.hpp"

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>
#include "records_test_helpers.hpp"

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "records/settings_parts.hpp"

namespace kelvra::records {
namespace {

using test::golden;

// Converts to any member type, to count the members of an aggregate: a std::optional member
// is built from it through its own converting constructor.
struct AnyMember {
  // The constraint keeps this conversion from yielding an optional itself, so an optional member
  // is reached through its converting constructor. No body is needed, since the operator is used
  // only in unevaluated expressions.
  template <class T>
    requires(!json::detail::is_optional_v<T>)
  operator T() const;
};

// Counts by trial: one more AnyMember joins the brace list until T can no longer be initialized
// from it, and the length of the last list that worked is the result. For a struct of two members,
// lists of one and two compile and three does not, so the answer is 2. T must be an aggregate, and
// a base class takes one initializer like a member.
template <class T, class... A>
constexpr std::size_t member_count() {
  if constexpr (requires { T{std::declval<A>()..., AnyMember{}}; }) {
    return member_count<T, A..., AnyMember>();
  } else {
    return sizeof...(A);
  }
}

// Counts the described fields whose record_type is exactly Part, so a key inherited from a section
// counts for that section and not for PersistentSettings. The leading zero sets the type of the
// sum and gives an empty field list a result.
template <class Part>
constexpr std::size_t keys_of() {
  return std::apply(
      [](const auto&... f) {
        return (std::size_t{0} + ... +
                (std::is_same_v<typename std::decay_t<decltype(f)>::record_type, Part> ? std::size_t{1} : 0));
      },
      json::Describe<PersistentSettings>::fields);
}

// A setting declared in a section without a key in the file's list would never be saved.
TEST(SettingsFile, EverySettingHasItsKey) {
  EXPECT_EQ(keys_of<VadSettings>(), member_count<VadSettings>());
  EXPECT_EQ(keys_of<AudioSettings>(), member_count<AudioSettings>());
  EXPECT_EQ(keys_of<ModelSettings>(), member_count<ModelSettings>());
  EXPECT_EQ(keys_of<GeneralSettings>(), member_count<GeneralSettings>());
  // The record's own members follow its four bases.
  EXPECT_EQ(keys_of<PersistentSettings>(), member_count<PersistentSettings>() - 4);
}

TEST(SettingsFile, EmptyObjectReadsAsTheFileDefaults) {
  for (const char* text : {"{}", " {}\n"}) {
    SCOPED_TRACE(text);
    auto s = parse_settings(text);
    ASSERT_TRUE(s) << s.error();
    EXPECT_TRUE(s->turn_detection_enabled);
    EXPECT_EQ(s->vad_threshold_ms, 100U);
    EXPECT_EQ(s->snr_threshold_db, -65.0F);
    EXPECT_EQ(s->rule1_min_trailing_silence, 2.4F);
    EXPECT_EQ(s->max_active_paths, 4);
    EXPECT_EQ(s->current_shortcut, "Ctrl+Shift+Space");
    EXPECT_EQ(s->shortcuts, "[]");
    EXPECT_EQ(s->voice_commands, kDefaultVoiceCommands);
    EXPECT_EQ(s->wake_words, kDefaultWakeWords);
    EXPECT_EQ(s->custom_prompts, kDefaultCustomPrompts);
    EXPECT_EQ(s->llm_gpu_layers, 99U);
    EXPECT_EQ(s->nuvrel_integration, "unknown");
    EXPECT_EQ(s->cloud_provider, "openai");
    EXPECT_FALSE(s->selected_microphone.has_value());
    EXPECT_TRUE(s->supported_languages.empty());
  }
  // The record used without a readable file differs in exactly one field.
  auto from_file = *parse_settings("{}");
  auto fallback = default_persistent_settings();
  EXPECT_FALSE(fallback.turn_detection_enabled);
  // With this one field flipped the two compact texts must match, so any other written default
  // that differs between the two ways of getting a record fails here.
  fallback.turn_detection_enabled = true;
  EXPECT_EQ(json::to_compact(fallback), json::to_compact(from_file));
}

TEST(SettingsFile, DefaultListTextsAreThemselvesJson) {
  EXPECT_EQ(kDefaultVoiceCommands,
            R"({"startOver":true,"copyText":true,"pasteText":true,"insertDate":true,"insertTime":true,"saveAsNote":true})");
  auto wake = json::from_text<std::vector<WakeWord>>(kDefaultWakeWords);
  ASSERT_TRUE(wake) << wake.error();
  ASSERT_EQ(wake->size(), 5U);
  EXPECT_EQ((*wake)[0].trigger, "please start dictation mode");
  EXPECT_EQ((*wake)[4].action, "startScratchpad");
  // Writing the parsed list must give the constant back, so the constant has to stay compact, with
  // its keys in the order the writer uses.
  EXPECT_EQ(json::to_compact(*wake), kDefaultWakeWords);
  auto prompts = json::from_text<std::vector<CustomPrompt>>(kDefaultCustomPrompts);
  ASSERT_TRUE(prompts) << prompts.error();
  ASSERT_EQ(prompts->size(), 3U);
  EXPECT_EQ((*prompts)[0].id, "example-bingo");
  EXPECT_EQ((*prompts)[0].name, "Corporate Buzzword Bingo");
  EXPECT_EQ((*prompts)[1].id, "example-poem");
  EXPECT_EQ((*prompts)[1].name, "Turn into a Poem");
  EXPECT_EQ((*prompts)[2].id, "example-therapy");
  EXPECT_EQ((*prompts)[2].name, "Therapy Session Notes");
  // template_text holds decoded text, so these are real newlines. The phrase search further down
  // runs over the raw constant, where a quote is still a backslash followed by a quote.
  for (const auto& p : *prompts) EXPECT_TRUE(p.template_text.ends_with("\n\n{{text}}")) << p.id;
  // The text itself, byte for byte: one compact entry per line indented by eight blanks, the
  // closing bracket by four.
  EXPECT_EQ(kDefaultCustomPrompts, golden("default_custom_prompts.json"));
  EXPECT_EQ(kDefaultCustomPrompts.size(), 1607U);
  EXPECT_TRUE(kDefaultCustomPrompts.starts_with("[\n        {\"id\":\"example-bingo\",\"name\":"));
  EXPECT_TRUE(kDefaultCustomPrompts.ends_with("}\n    ]"));
  for (const char* example : {"\\\"synergy\\\"", "\\\"circling back\\\"", "\\\"BS Translation\\\"",
                              "\\\"Recommended Follow-Up treatment plan\\\""}) {
    EXPECT_NE(kDefaultCustomPrompts.find(example), std::string_view::npos) << example;
  }
}

TEST(SettingsFile, ValuesAsRead) {
  struct Case {
    const char* text;
    const char* error;  // empty: reads
  };
  // has_seen_conference_tutorial and has_completed_performance_setup name one field, so a text
  // with both is refused at the second; column 72 is the closing quote of that key. 3000000000 is
  // refused because an i32 ends at 2147483647, while -3 fits and is not checked for sense.
  const Case cases[] = {
      {R"({"vad_enabled": true, "newer_key": {"a": [1, 2]}})", ""},
      {R"({"has_seen_conference_tutorial": true})", ""},
      {R"({"selected_microphone": null})", ""},
      {R"({"vad_sensitivity": 1})", ""},
      {R"({"max_active_paths": -3})", ""},
      {R"({"llm_gpu_layers_per_model": {"m": 10, "m": 20}})", ""},
      {R"({"has_seen_conference_tutorial": true, "has_completed_performance_setup": false})",
       "duplicate field `has_completed_performance_setup` at line 1 column 72"},
      {R"({"vad_enabled": true, "vad_enabled": false})", "duplicate field `vad_enabled` at line 1 column 35"},
      {R"({"current_shortcut": null})", "invalid type: null, expected a string at line 1 column 25"},
      {R"({"vad_threshold_ms": -1})", "invalid value: integer `-1`, expected u32 at line 1 column 23"},
      {R"({"vad_threshold_ms": 1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 24"},
      {R"({"max_active_paths": 3000000000})",
       "invalid value: integer `3000000000`, expected i32 at line 1 column 31"},
      {R"({"shortcuts": []})", "invalid type: sequence, expected a string at line 1 column 14"},
      {R"({"vad_enabled": 1})", "invalid type: integer `1`, expected a boolean at line 1 column 17"},
      {"{} x", "trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = parse_settings(c.text);
    if (*c.error == '\0') {
      EXPECT_TRUE(s) << s.error();
    } else {
      // Ends the test when a bad text reads after all, because error() must not be called on a
      // result that holds a value.
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error(), c.error);
    }
  }
  auto only = *parse_settings(R"({"vad_enabled": true, "newer_key": 1})");
  EXPECT_TRUE(only.vad_enabled);
  EXPECT_TRUE(only.turn_detection_enabled);
  EXPECT_FALSE(only.snr_enabled);
  EXPECT_TRUE(parse_settings(R"({"has_seen_conference_tutorial": true})")->has_completed_performance_setup);
  EXPECT_EQ(parse_settings(R"({"vad_sensitivity": 1})")->vad_sensitivity, 1.0F);
  EXPECT_EQ(parse_settings(R"({"max_active_paths": -3})")->max_active_paths, -3);
  // A repeated key inside this map is not an error as it is for a setting: the later value, 20,
  // replaces 10 and one entry remains.
  auto layers = parse_settings(R"({"llm_gpu_layers_per_model": {"m": 10, "m": 20}})")->llm_gpu_layers_per_model;
  ASSERT_EQ(layers.size(), 1U);
  EXPECT_EQ(layers["m"], 20U);
}

// The file must hold an object: the array form of the record, values in field order, is
// refused like any other value that is not one.
TEST(SettingsFile, AnArrayIsRefused) {
  for (const char* text : {"[]", "[true, true, 7]", " \n[{}]"}) {
    SCOPED_TRACE(text);
    auto s = parse_settings(text);
    ASSERT_FALSE(s);
    // The text carries no line and column, unlike the errors for a value inside the object.
    EXPECT_EQ(s.error(), "invalid type: sequence, expected an object");
  }
}

// One number too large for a 32-bit float costs that key only, not the whole file.
TEST(SettingsFile, AFloatBeyondTheRangeTakesItsDefault) {
  std::vector<std::string> keys;
  // 1e39 and -1e39 lie outside the float range, so those two keys take their defaults, 0.5 and
  // 1.5, and are named in the vector in the order they stand in the text. 3.4028235e38 is the
  // largest float and is kept, so the limit itself still counts as in range.
  auto s = parse_settings(R"({"vad_enabled": true, "vad_sensitivity": 1e39, "hotwords_score": -1e39,)"
                          R"( "rule1_min_trailing_silence": 3.4028235e38, "snr_threshold_db": 7})",
                          &keys);
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(s->vad_enabled);
  EXPECT_EQ(s->vad_sensitivity, 0.5F);
  EXPECT_EQ(s->hotwords_score, 1.5F);
  EXPECT_EQ(s->rule1_min_trailing_silence, std::numeric_limits<float>::max());
  EXPECT_EQ(s->snr_threshold_db, 7.0F);
  EXPECT_EQ(keys, (std::vector<std::string>{"vad_sensitivity", "hotwords_score"}));
  // Still a type error when the value is not a number at all.
  EXPECT_FALSE(parse_settings(R"({"vad_sensitivity": "1e39"})"));
}

TEST(SettingsFile, FieldIdsFollowTheFileOrder) {
  EXPECT_EQ(persistent_settings_field_id("first_run_completed"), 1U);
  EXPECT_EQ(persistent_settings_field_id("max_active_paths"), 16U);
  EXPECT_EQ(persistent_settings_field_id("has_completed_performance_setup"), 73U);
  EXPECT_EQ(persistent_settings_field_id("has_seen_conference_tutorial"), 73U);
  EXPECT_EQ(persistent_settings_field_id("models_canonical_cleanup_done"), 80U);
  EXPECT_EQ(persistent_settings_field_id("diarization_model_repository"), 82U);
  EXPECT_EQ(persistent_settings_field_id("translation_model_repository"), 83U);
  EXPECT_EQ(persistent_settings_field_id("experimental_access_code"), 84U);
  // The lookup is exact, case included. A name that matches no key gives a result that tests false
  // rather than an id.
  EXPECT_FALSE(persistent_settings_field_id("Vad_enabled"));
  EXPECT_FALSE(persistent_settings_field_id(""));
}

TEST(SettingsFile, FileFormRoundTripsByteForByteWithoutReadOnlyKeys) {
  const std::string file = golden("settings_file.json");
  auto s = parse_settings(file);
  ASSERT_TRUE(s) << s.error();
  auto written = serialize_settings(*s);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, file);
  auto value = json::parse(*written);
  ASSERT_TRUE(value);
  // Counts the keys at the top level. A new saved setting changes this number, the same number at
  // the end of the test and the golden file together.
  EXPECT_EQ(value->size(), 78U);
  // The last name is a second way to read has_completed_performance_setup; the others belong to
  // fields that can be read but are not written.
  for (const char* key : {"llm_gpu_layers", "_audio_output_dir", "_transcript_output_dir", "_model_cache_dir",
                          "_last_file_upload_output_dir", "check_for_nuvrel", "has_seen_conference_tutorial"}) {
    EXPECT_FALSE(value->contains(key)) << key;
  }

  // Read-only keys are read, then dropped at the next write.
  auto with_read_only = parse_settings(R"({"llm_gpu_layers": 12, "_model_cache_dir": "/m", "check_for_nuvrel": true})");
  ASSERT_TRUE(with_read_only);
  EXPECT_EQ(with_read_only->llm_gpu_layers, 12U);
  EXPECT_EQ(with_read_only->model_cache_dir, "/m");
  EXPECT_EQ(with_read_only->check_for_nuvrel, true);
  // The input held none of the written keys, yet all 78 come out: the writer puts down each saved
  // setting, defaults included, not just the keys that were read.
  EXPECT_EQ(json::parse(*serialize_settings(*with_read_only))->size(), 78U);
}

TEST(SettingsFile, ApiKeyIsReadButNeverWritten) {
  auto s = parse_settings(R"({"cloud_api_key": "sk-secret"})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->cloud_api_key, "sk-secret");
  const auto written = *serialize_settings(*s);
  // Searches the whole text, so the value may not turn up under another key either. The check
  // after it makes sure that the key itself stays in the file.
  EXPECT_EQ(written.find("sk-secret"), std::string::npos);
  EXPECT_NE(written.find("\"cloud_api_key\": \"\""), std::string::npos);
}

TEST(SettingsFile, WriterRefusesANonFiniteFloatInsteadOfWritingAnUnreadableFile) {
  PersistentSettings s;
  // JSON has no number for NaN or infinity, so the writer returns an error that names the key, and
  // no text at all.
  s.aec_cached_correlation_peak = std::numeric_limits<float>::quiet_NaN();
  auto written = serialize_settings(s);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "number that is not finite at `aec_cached_correlation_peak`");
  s.aec_cached_correlation_peak = 0.5F;
  s.rule2_min_trailing_silence = std::numeric_limits<float>::infinity();
  EXPECT_EQ(serialize_settings(s).error(), "number that is not finite at `rule2_min_trailing_silence`");
}

}  // namespace
}  // namespace kelvra::records
