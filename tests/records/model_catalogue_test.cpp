/*
 * Checks how catalogue models, languages and updates are read from JSON and written back. Golden
 * texts must round trip byte for byte, and edited copies of kModel cover the inputs that are
 * normalized or refused. The same text is taken through json::from_text and, after json::parse,
 * through json::from_value, because these records arrive both as catalogue answers and as command
 * arguments. The two ways agree on the result, but only the text form adds a position to an error,
 * and only it can see a repeated key.
 */
#include "records/model_catalogue.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "records_test_helpers.hpp"
#include "json/json.hpp"

namespace kelvra::records {
namespace {

using test::golden;


// Reads the text both ways (as a catalogue answer and as a parsed command argument) and
// gives what each writes back, or its error.
template <class T>
std::pair<std::string, std::string> read_both(std::string_view text) {
  // A failure is returned as a string with an "error: " prefix, so a test can compare successes
  // and failures in the same way.
  auto from_text = json::from_text<T>(text);
  std::string a = from_text ? json::to_compact(*from_text) : "error: " + from_text.error();
  auto parsed = json::parse(text);
  // A text that is not JSON at all never reaches the value reader; the different prefix keeps that
  // apart from a record the reader refused.
  if (!parsed) return {a, "unparsed: " + parsed.error()};
  auto from_value = json::from_value<T>(*parsed);
  std::string b = from_value ? json::to_compact(*from_value) : "error: " + from_value.error();
  return {a, b};
}

// Has every key but "file_size", the one that may be absent.
constexpr std::string_view kModel =
    R"({"model_id":"m","name":"n","language_name":"English","language_iso":"en","description":"d","streaming":false,"url":"u"})";

// Replaces the first match of `from` in a copy of kModel. `from` must occur in it exactly as
// spelled, since std::string::replace throws std::out_of_range for the position find() gives when
// there is no match.
std::string model_with(std::string_view from, std::string_view to) {
  std::string s(kModel);
  s.replace(s.find(from), from.size(), to);
  return s;
}

TEST(ModelCatalogue, GoldenListsRoundTripByteForByte) {
  const std::string list = golden("model_catalogue_models.json");
  auto models = json::from_text<std::vector<TolvaModel>>(list);
  ASSERT_TRUE(models) << models.error();
  ASSERT_EQ(models->size(), 2U);
  // This is the largest unsigned 64-bit number. It would be rounded if the size passed through a
  // double on its way.
  EXPECT_EQ((*models)[0].file_size, 18446744073709551615ULL);
  EXPECT_EQ((*models)[1].file_size, std::nullopt);
  EXPECT_EQ(json::to_compact(*models), list);

  // An update goes to the user interface and comes back as the argument "update".
  const std::string text = golden("model_catalogue_update.json");
  auto update = json::from_text<ModelUpdate>(text);
  ASSERT_TRUE(update) << update.error();
  // The largest unsigned 32-bit number, so a signed or narrower field would show here.
  EXPECT_EQ(update->new_version, 4294967295U);
  EXPECT_EQ(update->new_model.model_id, "en-stream-v3");
  EXPECT_EQ(json::to_compact(*update), text);
  // Builds the argument object of a command, with the update under the key by which json::arg
  // looks it up.
  const nlohmann::json payload = {{"update", kelvra::json::parse(json::to_compact(*update)).value()}};
  auto argument = json::arg<ModelUpdate>(payload, "update", "apply_model_update");
  ASSERT_TRUE(argument) << argument.error();
  EXPECT_EQ(*argument, *update);
}

TEST(ModelCatalogue, EntriesReadThatAreNotWrittenBackAsSent) {
  // The writer puts "file_size" before "url" whatever the order of the input, and writes null when
  // there is no size.
  const std::string written = model_with(R"("url":"u")", R"("file_size":null,"url":"u")");
  struct Case {
    std::string input;
    std::string written;
  } cases[] = {
      // Without "file_size": absent, and the user interface receives null.
      {std::string(kModel), written},
      // Keys the table does not list are dropped; key order does not matter.
      {model_with(R"({"model_id":"m",)", R"({"extra":{"deep":[1,{"x":null}]},"model_id":"m","size_mb":3,)"), written},
      {R"({"url":"u","streaming":false,"description":"d","language_iso":"en","language_name":"English","name":"n","model_id":"m"})",
       written},
      // The array form must carry all eight values; null stands for an absent size.
      {R"(["m","n","English","en","d",false,null,"u"])", written},
      {R"(["m","n","English","en","d",false,7,"u"])", model_with(R"("url":"u")", R"("file_size":7,"url":"u")")},
  };
  // Both ways of reading must end in the same text, so neither may be stricter about order, extra
  // keys or the array form.
  for (const auto& c : cases) {
    const auto [from_text, from_value] = read_both<TolvaModel>(c.input);
    EXPECT_EQ(from_text, c.written) << c.input;
    EXPECT_EQ(from_value, c.written) << c.input;
  }
}

// 4294967295 is accepted and 4294967296, one more, is refused. A number in quotes is not
// converted, and an error in the second entry fails the list although the first one is good.
TEST(ModelCatalogue, LanguageIdTakesTheWholeUnsigned32BitRangeAndNothingElse) {
  struct Case {
    std::string_view input;
    std::string_view result;  // the value form's result; the text form adds a position
  } cases[] = {
      {R"([{"id":4294967295,"name":"English","iso":"en"}])", R"([{"id":4294967295,"name":"English","iso":"en"}])"},
      {R"([{"id":0,"name":"A","iso":"a"},{"id":"1","name":"B","iso":"b"}])",
       R"(error: invalid type: string "1", expected u32)"},
      {R"([{"id":1,"name":"A","iso":"a"},{"id":-1,"name":"B","iso":"b"}])",
       "error: invalid value: integer `-1`, expected u32"},
      {R"([{"id":1.5,"name":"B","iso":"b"}])", "error: invalid type: floating point `1.5`, expected u32"},
      {R"([{"id":4294967296,"name":"B","iso":"b"}])", "error: invalid value: integer `4294967296`, expected u32"},
      {R"([{"name":"B","iso":"b"}])", "error: missing field `id`"},
  };
  for (const auto& c : cases) {
    const auto [from_text, from_value] = read_both<std::vector<TolvaLanguage>>(c.input);
    EXPECT_EQ(from_value, c.result) << c.input;
    // The text form's error goes on with its position, so only the beginning is compared; the
    // value form has to match in full.
    EXPECT_TRUE(from_text.starts_with(std::string(c.result))) << c.input << " -> " << from_text;
  }
}

TEST(ModelCatalogue, OneBadModelMakesTheWholeListUnreadable) {
  // The key "urls" is not reported as unknown: it is dropped like other extra keys, and the error
  // is about the "url" that is then missing. The seven-value array fails because "url" comes last,
  // so the null for the size cannot be left out.
  struct Case {
    std::string bad_entry;
    std::string_view error;
  } cases[] = {
      {model_with(R"("description":"d")", R"("description":null)"), "invalid type: null, expected a string"},
      {model_with(R"("url":"u")", R"("file_size":1.5,"url":"u")"), "invalid type: floating point `1.5`, expected u64"},
      {model_with(R"("url":"u")", R"("file_size":"12","url":"u")"), R"(invalid type: string "12", expected u64)"},
      {model_with(R"("url":"u")", R"("file_size":-1,"url":"u")"), "invalid value: integer `-1`, expected u64"},
      {model_with(R"("streaming":false)", R"("streaming":0)"), "invalid type: integer `0`, expected a boolean"},
      {model_with(R"("name":"n")", R"("name":"n","name":"x")"), "duplicate field `name`"},
      {model_with(R"("url":"u")", R"("urls":"u")"), "missing field `url`"},
      {R"(["m","n","English","en","d",false,null])", "invalid length 7, expected struct TolvaModel with 8 elements"},
      {R"("m")", R"(invalid type: string "m", expected struct TolvaModel)"},
  };
  for (const auto& c : cases) {
    // A good model comes first, so a reader that kept the entries before the bad one would be
    // noticed.
    const std::string list = "[" + std::string(kModel) + "," + c.bad_entry + "]";
    auto read = json::from_text<std::vector<TolvaModel>>(list);
    ASSERT_FALSE(read) << list;
    EXPECT_TRUE(read.error().starts_with(std::string(c.error) + " at line 1 column ")) << read.error();
    // Sent as a command argument, the same list fails without a position (a parsed
    // argument keeps the last of two equal keys, so the duplicate is the text's alone).
    if (c.error.starts_with("duplicate")) continue;
    const auto parsed = json::parse(list);
    ASSERT_TRUE(parsed) << list;
    auto value = json::from_value<std::vector<TolvaModel>>(*parsed);
    ASSERT_FALSE(value) << list;
    EXPECT_EQ(value.error(), c.error);
  }
}

TEST(ModelCatalogue, UpdateRefusesAnUnreadableNewModel) {
  std::string text = golden("model_catalogue_update.json");
  // The 16 characters are exactly `"streaming":true`, so just the value changes. The golden text
  // must contain this spelling without blanks, or the replace throws.
  text.replace(text.find(R"("streaming":true)"), 16, R"("streaming":null)");
  auto read = json::from_text<ModelUpdate>(text);
  ASSERT_FALSE(read);
  // The error of the inner model comes through unchanged, without naming the field that holds the
  // model.
  EXPECT_TRUE(read.error().starts_with("invalid type: null, expected a boolean at line 1 column ")) << read.error();
}

// The names keep their capitals and have no separators, unlike the lower-case texts of the
// pipeline step types.
TEST(ModelCatalogue, ModelTypeIsWrittenAsItsName) {
  EXPECT_EQ(json::to_compact(std::vector{ModelType::Whisper, ModelType::StreamingTransducer, ModelType::OfflineTransducer}),
            R"(["Whisper","StreamingTransducer","OfflineTransducer"])");
}

}  // namespace
}  // namespace kelvra::records
