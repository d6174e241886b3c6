/*
 * Feeds the model-list answers of three providers to the JSON reader and compares the flat list of
 * ids and names made from them. Each check goes through one string, the compact list on success or
 * the error text on failure, so plain tables of text cover both outcomes. The tests share no
 * state, but the first needs its golden file on disk.
 */
#include "records/cloud_models.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "support/files.hpp"

namespace kelvra::records {
namespace {

// The "error: " prefix keeps a failed read apart from a list, whose text opens with "[". The
// caller must name Response, since the argument does not tell which provider answered.
template <class Response>
std::string listed(std::string_view answer) {
  auto read = json::from_text<Response>(answer);
  if (!read) return "error: " + read.error();
  return json::to_compact(cloud_model_infos(*read));
}

// "tunedModels/mine" stays whole, and an entry whose id and name come out empty is still listed.
TEST(CloudModels, GeminiGoldenAnswerGivesItsEntriesInOrder) {
  const std::string answer = testing::read_file(std::string(KELVRA_RECORDS_GOLDEN) + "/cloud_models_gemini_answer.json");
  EXPECT_EQ(listed<GeminiModelsResponse>(answer),
            R"([{"id":"gemini-2.0-flash","name":"Gemini 2.0 Flash"},{"id":"tunedModels/mine","name":"tunedModels/mine"},)"
            R"({"id":"","name":""}])");
}

// Without a usable display name the name repeats the id, as for "c-2" and "c-3". For Gemini one
// leading "models/" is cut: "models/models/g" gives "models/g". Repeated ids stay repeated.
TEST(CloudModels, EachProviderEntryBecomesAnIdAndAName) {
  struct Case {
    std::string_view provider;
    std::string answer;
    std::string_view result;
  } cases[] = {
      {"openai", R"({"object":"list","data":[{"id":"gpt-x","object":"model","owned_by":"o"},{"id":"b"},{"id":"gpt-x"}]})",
       R"([{"id":"gpt-x","name":"gpt-x"},{"id":"b","name":"b"},{"id":"gpt-x","name":"gpt-x"}])"},
      {"anthropic",
       R"({"data":[{"id":"c-1","display_name":"Model One"},{"id":"c-2","display_name":null},{"id":"c-3","type":"model"}],"has_more":false})",
       R"([{"id":"c-1","name":"Model One"},{"id":"c-2","name":"c-2"},{"id":"c-3","name":"c-3"}])"},
      // Only "displayName" counts for Gemini, only "display_name" for Anthropic.
      {"anthropic", R"({"data":[{"id":"c-4","displayName":"Wrong key"}]})", R"([{"id":"c-4","name":"c-4"}])"},
      {"gemini", R"({"models":[{"name":"models/g","display_name":"Wrong key"},{"name":"xmodels/g"},{"name":"models/models/g"}]})",
       R"([{"id":"g","name":"g"},{"id":"xmodels/g","name":"xmodels/g"},{"id":"models/g","name":"models/g"}])"},
      {"openai", R"({"data":[]})", "[]"},
      {"gemini", R"({"models":[]})", "[]"},
  };
  // The response type is a template argument, so the provider text is turned into a type here. A
  // misspelt provider leaves got empty, which matches no row.
  for (const auto& c : cases) {
    std::string got;
    if (c.provider == "openai") got = listed<OpenAiModelsResponse>(c.answer);
    if (c.provider == "anthropic") got = listed<AnthropicModelsResponse>(c.answer);
    if (c.provider == "gemini") got = listed<GeminiModelsResponse>(c.answer);
    EXPECT_EQ(got, c.result) << c.provider << " " << c.answer;
  }
}

// One bad entry fails the whole answer, even when good entries come before it.
TEST(CloudModels, AnswersWithoutTheirListOrWithOneBadEntryAreUnreadable) {
  struct Case {
    std::string_view provider;
    std::string_view answer;
    std::string_view error;  // followed by the position
  } cases[] = {
      {"openai", R"({"models":[{"id":"a"}]})", "missing field `data`"},
      {"openai", R"({"data":null})", "invalid type: null, expected a sequence"},
      {"openai", R"({"data":[{"id":"a"},{"name":"b"}]})", "missing field `id`"},
      {"openai", R"({"data":[{"id":"a"},{"id":null}]})", "invalid type: null, expected a string"},
      {"anthropic", R"({"data":[{"id":"a","display_name":5}]})", "invalid type: integer `5`, expected a string"},
      {"anthropic", R"({"data":{"id":"a"}})", "invalid type: map, expected a sequence"},
      {"gemini", R"({"data":[{"name":"models/a"}]})", "missing field `models`"},
      {"gemini", R"({"models":[{"name":"models/a"},{"displayName":"B"}]})", "missing field `name`"},
      {"gemini", R"({"models":[{"name":"models/a","name":"models/b"}]})", "duplicate field `name`"},
  };
  for (const auto& c : cases) {
    std::string got;
    if (c.provider == "openai") got = listed<OpenAiModelsResponse>(c.answer);
    if (c.provider == "anthropic") got = listed<AnthropicModelsResponse>(c.answer);
    if (c.provider == "gemini") got = listed<GeminiModelsResponse>(c.answer);
    // Only the start is compared, so rows need not give a column. The line is 1 because no answer
    // holds a line break.
    EXPECT_TRUE(got.starts_with("error: " + std::string(c.error) + " at line 1 column ")) << c.answer << " -> " << got;
  }
}

}  // namespace
}  // namespace kelvra::records
