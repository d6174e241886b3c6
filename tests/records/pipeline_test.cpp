/*
 * Checks pipeline records and the operations built on the table of step types. The record tests
 * take golden and edited JSON through both the text reader and the value reader and compare the
 * outcome with exact texts. The table tests go through the step types row by row and compare
 * names, models, categories, task ids and prompts. The operation tests then combine that table
 * with a fake model catalogue, a performance profile or a list of watchers, and check the result
 * records along with their JSON form.
 */
#include "records/pipeline.hpp"

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.hpp"

#include "support/files.hpp"
#include "records_test_helpers.hpp"

namespace kelvra::records {
namespace {

using test::error_of;
using test::golden;

const std::string kPipelineGolden = std::string(KELVRA_RECORDS_GOLDEN) + "/pipeline_file.json";

// Reading and writing must give the golden bytes again. The single checks in between make sure
// that step configs of different JSON kinds arrive with the right type.
TEST(PipelineRecord, FileFormRoundTripsByteForByteWithConfigsOfEveryKind) {
  const std::string file = testing::read_file(kPipelineGolden);
  ASSERT_FALSE(file.empty());
  const auto read = json::from_text<std::vector<Pipeline>>(file);
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->size(), 2u);
  const Pipeline& full = (*read)[0];
  ASSERT_EQ(full.steps.size(), 6u);
  EXPECT_EQ(full.steps[1].type, PipelineStepType::summarize);
  // `full` is const, so these lookups cannot create a missing key: the golden file has to contain
  // them. 1e300 is far beyond any integer type and shows that the number stays floating point.
  EXPECT_EQ(full.steps[1].config["nested"]["deeper"][3], 1e300);
  EXPECT_EQ(full.steps[1].config["title"], "Zusammenfassung \"kurz\"\n");
  // A null config and a bare number are both accepted, because a config is kept as whatever JSON
  // value was sent.
  EXPECT_TRUE(full.steps[2].config.is_null());
  EXPECT_EQ(full.steps[4].config, 42);
  // The second pipeline covers the opposite end: no description and an empty list of steps.
  EXPECT_FALSE((*read)[1].description.has_value());
  EXPECT_TRUE((*read)[1].steps.empty());

  EXPECT_EQ(serialize_pipelines_pretty(*read), file);
  // The message form, through both readers, gives the same pipelines back.
  const std::string compact = serialize_pipelines(*read);
  EXPECT_EQ(json::from_text<std::vector<Pipeline>>(compact).value(), *read);
  EXPECT_EQ(json::from_value<std::vector<Pipeline>>(kelvra::json::parse(compact).value()).value(), *read);
  // An empty list is two characters even in the pretty form, with no line break.
  EXPECT_EQ(serialize_pipelines_pretty({}), "[]");
}

// Leaves out "description", "is_default" and "is_builtin", the keys a pipeline can do without. The
// brace must stay first, because the next test inserts an extra key at index 1.
constexpr std::string_view kMinimalPipeline =
    R"({"id":"p","name":"P","steps":[{"id":"s","type":"summarize","enabled":true,"config":{}}],)"
    R"("created_at":"c","updated_at":"u"})";

TEST(PipelineRecord, ObjectRules) {
  // The unknown "owner" key holds a nested value, which the text reader has to skip as a whole to
  // find the next key.
  const auto pipeline = json::from_text<Pipeline>(std::string(kMinimalPipeline).insert(1, R"("owner":{"x":[null]},)"));
  ASSERT_TRUE(pipeline) << pipeline.error();
  EXPECT_FALSE(pipeline->is_default || pipeline->is_builtin || pipeline->description);
  EXPECT_EQ(json::to_compact(*pipeline),
            R"({"id":"p","name":"P","description":null,"is_default":false,"is_builtin":false,)"
            R"("steps":[{"id":"s","type":"summarize","enabled":true,"config":{}}],"created_at":"c","updated_at":"u"})");

  // Each case changes or removes one place in kMinimalPipeline, given as a JSON pointer so that it
  // can also reach into a step.
  struct Case {
    nlohmann::json::json_pointer where;
    nlohmann::json value;  // null pointer target removed when `remove`
    bool remove;
    const char* error;  // empty: reads
  };
  using P = nlohmann::json::json_pointer;
  // Absent and null are different things here. A config may be null but must be present, whereas
  // "is_default" may be absent but must not be null; only the description accepts both. Step type
  // names are case-sensitive, and their object form needs null as its value.
  const Case cases[] = {
      {P("/created_at"), nullptr, true, "missing field `created_at`"},
      {P("/steps"), nullptr, true, "missing field `steps`"},
      {P("/steps/0/config"), nullptr, true, "missing field `config`"},
      {P("/steps/0/config"), nullptr, false, ""},
      {P("/steps/0/type"), {{"summarize", nullptr}}, false, ""},
      {P("/steps/0/type"), {{"summarize", 1}}, false, "invalid type: integer `1`, expected unit"},
      {P("/steps/0/type"), "Summarize", false,
       "unknown variant `Summarize`, expected one of `transcribe`, `diarize`, `speaker-correction`, "
       "`speaker-statistics`, `summarize`, `translate`, `action-items`, `key-points`, `topic-chapters`, `export`, "
       "`custom-llm`"},
      {P("/steps/0/enabled"), nullptr, false, "invalid type: null, expected a boolean"},
      {P("/is_default"), nullptr, false, "invalid type: null, expected a boolean"},
      {P("/name"), nullptr, false, "invalid type: null, expected a string"},
      {P("/description"), nullptr, false, ""},
  };
  for (const auto& c : cases) {
    auto value = kelvra::json::parse(kMinimalPipeline).value();
    if (c.remove) {
      // A key is erased from the object that holds it, so the pointer is split: "/steps/0/config"
      // gives the parent "/steps/0" and the key "config".
      value.at(c.where.parent_pointer()).erase(c.where.back());
    } else {
      value[c.where] = c.value;
    }
    const auto read = json::from_value<Pipeline>(value);
    // The text is dumped from the same edited tree, so the two readers differ only in how the
    // input reaches them.
    const auto text_read = json::from_text<Pipeline>(value.dump());
    if (std::string_view(c.error).empty()) {
      EXPECT_TRUE(read && text_read) << c.where << ": " << error_of(read) << " / " << error_of(text_read);
      if (read) {
        // If the text reader failed, value_or() supplies an empty pipeline, and the test reports a
        // difference instead of throwing.
        EXPECT_EQ(*read, text_read.value_or(Pipeline{}));
      }
    } else {
      EXPECT_EQ(error_of(read), c.error) << c.where;
      EXPECT_TRUE(error_of(text_read).starts_with(std::string(c.error) + " at line 1 column ")) << error_of(text_read);
    }
  }

  // A null config is kept and written back as null.
  auto value = kelvra::json::parse(kMinimalPipeline).value();
  value["steps"][0]["config"] = nullptr;
  EXPECT_NE(json::to_compact(json::from_value<Pipeline>(value).value()).find(R"("config":null})"), std::string::npos);
  // Only the text reader is asked, since a parsed object holds each key once. Even a repeat with
  // the same value is refused.
  EXPECT_TRUE(error_of(json::from_text<Pipeline>(R"({"id":"a","id":"a"})")).starts_with("duplicate field `id`"));
}

// Unlike the object form, the array form has no optional values: a pipeline takes exactly eight
// and a step exactly four. Nulls and false flags still fill their places.
TEST(PipelineRecord, ArrayFormsHaveExactLengths) {
  const std::string step4 = R"(["s","export",true,{"a":[1,{"b":null}]}])";
  // Seven values with the bracket left open, so each case adds what it needs. The list of steps
  // counts as one value.
  const std::string seven = R"(["p","P",null,false,false,[)" + step4 + R"(],"c")";
  const auto eight = json::from_text<Pipeline>(seven + R"(,"u"])");
  ASSERT_TRUE(eight) << eight.error();
  // `export` is a C++ keyword, hence the underscore in the enumerator; the JSON text has none.
  EXPECT_EQ(eight->steps.at(0).type, PipelineStepType::export_);
  EXPECT_EQ(eight->steps.at(0).config, kelvra::json::parse(R"({"a":[1,{"b":null}]})").value());
  EXPECT_EQ(eight->updated_at, "u");

  EXPECT_EQ(error_of(json::from_value<Pipeline>(kelvra::json::parse(seven + "]").value())),
            "invalid length 7, expected struct Pipeline with 8 elements");
  // The value reader knows the array's length and names it. The text reader stops after the eighth
  // value and calls the rest trailing characters.
  EXPECT_EQ(error_of(json::from_value<Pipeline>(kelvra::json::parse(seven + R"(,"u","x"])").value())),
            "invalid length 9, expected fewer elements in array");
  EXPECT_TRUE(error_of(json::from_text<Pipeline>(seven + R"(,"u","x"])")).starts_with("trailing characters"));

  // A step's config cannot be left off the end of the array, although null is accepted in its
  // place.
  EXPECT_EQ(error_of(json::from_value<PipelineStep>(kelvra::json::parse(R"(["s","export",true])").value())),
            "invalid length 3, expected struct PipelineStep with 4 elements");
  EXPECT_EQ(error_of(json::from_value<PipelineStep>(kelvra::json::parse(R"(["s","export",true,null,1])").value())),
            "invalid length 5, expected fewer elements in array");
}

// One row per step type, so a new type needs a row here as well as in the table under test.
TEST(PipelineStepTypes, TableOfTextsNamesModelsAndCategories) {
  struct Row {
    PipelineStepType type;
    const char* text;
    const char* display;
    const char* model;  // empty: none
    const char* category;
  };
  const Row rows[] = {
      {PipelineStepType::transcribe, "transcribe", "Transcribe", "", "core"},
      {PipelineStepType::diarize, "diarize", "Diarize", "", "core"},
      {PipelineStepType::speaker_correction, "speaker-correction", "Speaker Correction", "qwen3-4b", "llm"},
      {PipelineStepType::speaker_statistics, "speaker-statistics", "Speaker Statistics", "", "computation"},
      {PipelineStepType::summarize, "summarize", "Summarize", "qwen3-4b", "llm"},
      {PipelineStepType::translate, "translate", "Translate", "translategemma-4b-it-q4", "llm"},
      {PipelineStepType::action_items, "action-items", "Action Items", "qwen3-4b", "llm"},
      {PipelineStepType::key_points, "key-points", "Key Points", "qwen3-4b", "llm"},
      {PipelineStepType::topic_chapters, "topic-chapters", "Topic Chapters", "qwen3-4b", "llm"},
      {PipelineStepType::export_, "export", "Export", "", "output"},
      {PipelineStepType::custom_llm, "custom-llm", "Custom LLM Prompt", "qwen3-4b", "llm"},
  };
  for (const auto& r : rows) {
    // Writing gives the text in quotes while step_type_from_text() takes it without, so the two
    // checks together cover both directions.
    EXPECT_EQ(json::to_compact(r.type), std::string("\"") + r.text + "\"");
    EXPECT_EQ(step_type_from_text(r.text).value(), r.type) << r.text;
    EXPECT_EQ(step_type_display_name(r.type), r.display);
    EXPECT_EQ(step_type_required_model(r.type).value_or(""), r.model) << r.text;
    // A step type counts as an LLM type exactly when it needs a model; the row's model column
    // therefore answers both questions.
    EXPECT_EQ(is_llm_step_type(r.type), std::string_view(r.model) != "") << r.text;
    EXPECT_EQ(step_type_category(r.type), r.category) << r.text;
  }
  // A plain text is one name: quotes, escapes and blanks in it do not change what is read.
  EXPECT_EQ(error_of(step_type_from_text("Summarize")).substr(0, 31), "unknown variant `Summarize`, ex");
  // Column 11 is the nine letters of the name plus two quotes: the plain text is read as if it
  // were a quoted JSON string.
  EXPECT_TRUE(error_of(step_type_from_text("Summarize")).ends_with("`custom-llm` at line 1 column 11"));
  EXPECT_FALSE(step_type_from_text("\\u0073ummarize"));
  // Put between quotes without escaping, this text would end the string early and leave only a
  // blank behind, so it would pass as "summarize".
  EXPECT_FALSE(step_type_from_text("summarize\" "));
  EXPECT_FALSE(step_type_from_text(" summarize"));
  EXPECT_FALSE(step_type_from_text(""));
}

// The columns look alike but differ. The diarize step needs diarization without needing speakers
// beforehand, and a custom prompt step has default prompts but no task id, so neither column can
// be derived from the other.
TEST(PipelineStepTypes, StepKindsAnswerForSpeakersCoreWorkAndTaskIds) {
  struct Row {
    PipelineStepType type;
    bool core;
    bool needs_speakers;
    bool needs_diarization;
    const char* shortcut;  // empty: none
    bool has_prompts;
  };
  const Row rows[] = {
      {PipelineStepType::transcribe, true, false, false, "", false},
      {PipelineStepType::diarize, true, false, true, "", false},
      {PipelineStepType::speaker_correction, false, true, true, "core-speaker-correction", true},
      {PipelineStepType::speaker_statistics, false, true, true, "", false},
      {PipelineStepType::summarize, false, false, false, "core-summarize", true},
      {PipelineStepType::translate, false, false, false, "core-translate", true},
      {PipelineStepType::action_items, false, false, false, "core-action-items", true},
      {PipelineStepType::key_points, false, false, false, "core-key-points", true},
      {PipelineStepType::topic_chapters, false, false, false, "core-chapters", true},
      {PipelineStepType::export_, false, false, false, "", false},
      {PipelineStepType::custom_llm, false, false, false, "", true},
  };
  // The equal size makes the test fail when a step kind is added without a row here.
  ASSERT_EQ(step_kinds().size(), std::size(rows));
  for (const auto& r : rows) {
    const StepKind& kind = step_kind(r.type);
    const std::string text = json::to_compact(r.type);
    // Finding the row by type must give a row that names the same type, which would fail if the
    // table's order and the lookup did not match.
    EXPECT_EQ(kind.type, r.type) << text;
    EXPECT_EQ(is_core_step_type(r.type), r.core) << text;
    EXPECT_EQ(kind.needs_speakers, r.needs_speakers) << text;
    EXPECT_EQ(kind.needs_diarization, r.needs_diarization) << text;
    EXPECT_EQ(kind.shortcut_id, r.shortcut) << text;
    // Types without a task id are left out of the reverse lookup, because an empty id must not
    // find any of them.
    if (*r.shortcut != '\0') {
      EXPECT_EQ(step_type_of_shortcut(r.shortcut), r.type) << text;
    }
    EXPECT_EQ(!kind.default_system_prompt.empty(), r.has_prompts) << text;
    // System and user prompt are present or absent together.
    EXPECT_EQ(!kind.default_user_prompt.empty(), r.has_prompts) << text;
  }
  // The prompt files' key of the chapters task is no job task id, nor is a step type's text.
  EXPECT_EQ(step_type_of_shortcut("core-topic-chapters"), std::nullopt);
  EXPECT_EQ(step_type_of_shortcut("summarize"), std::nullopt);
  EXPECT_EQ(step_type_of_shortcut(""), std::nullopt);
  EXPECT_EQ(step_kind(PipelineStepType::custom_llm).default_system_prompt, "You are a helpful assistant.");
}

// A catalogue of two entries; a model counts as downloaded when its id is in `present`.
class FakeLlmCatalogue final : public LlmCatalogue {
 public:
  // The std::less<> comparator lets find() and contains() take a string_view without building a
  // std::string first.
  std::map<std::string, std::string, std::less<>> names{{"qwen3-4b", "Qwen3 4B"},
                                                         {"translategemma-4b-it-q4", "TranslateGemma 4B"}};
  std::set<std::string, std::less<>> present;
  // Records the directory of every download question, in order. It is mutable because the
  // interface asks through a const method.
  mutable std::vector<std::filesystem::path> asked_in;

  std::optional<std::string> llm_model_name(std::string_view id) const override {
    const auto it = names.find(id);
    if (it == names.end()) return std::nullopt;
    return it->second;
  }
  bool is_llm_downloaded(std::string_view id, const std::filesystem::path& data_dir) const override {
    // The directory is noted before the answer, so questions about models that are not there are
    // recorded too.
    asked_in.push_back(data_dir);
    return present.contains(id);
  }
};

// There is one result per text, in the order given, and an unknown text is kept with no model
// instead of being dropped. A step that needs no model counts as downloaded, as nothing has to be
// fetched for it.
TEST(PipelineOperations, StepModelRequirementsFollowTheTypeTable) {
  FakeLlmCatalogue catalogue;
  catalogue.present = {"translategemma-4b-it-q4"};
  const std::filesystem::path data = "/data/root";
  const std::vector<std::string> texts = {"translate", "export", "no-such-step", "summarize"};
  const auto result = collect_step_model_requirements(texts, data, catalogue);
  EXPECT_EQ(json::to_compact(result),
            R"([{"step_type":"translate","required_model_id":"translategemma-4b-it-q4",)"
            R"("model_name":"TranslateGemma 4B","downloaded":true},)"
            R"({"step_type":"export","required_model_id":null,"model_name":null,"downloaded":true},)"
            R"({"step_type":"no-such-step","required_model_id":null,"model_name":null,"downloaded":true},)"
            R"({"step_type":"summarize","required_model_id":"qwen3-4b","model_name":"Qwen3 4B","downloaded":false}])");
  // Four texts lead to two questions, for translate and summarize. The other two need no model, so
  // the catalogue is not asked about a download.
  EXPECT_EQ(catalogue.asked_in, (std::vector<std::filesystem::path>{data, data}));

  // A needed model that the catalogue does not know has no name and is not there.
  catalogue.names.erase("qwen3-4b");
  // The model is marked as present on purpose: the result must still be false, which shows that a
  // model without a name in the catalogue is not taken as downloaded.
  catalogue.present.insert("qwen3-4b");
  const std::vector<std::string> one = {"key-points"};
  const auto unknown = collect_step_model_requirements(one, data, catalogue).at(0);
  EXPECT_EQ(unknown.required_model_id, "qwen3-4b");
  EXPECT_FALSE(unknown.model_name.has_value());
  EXPECT_FALSE(unknown.downloaded);
}

// Makes a pipeline from the parts that matter for availability. The name repeats the id, and every
// step gets the same id and an empty config.
Pipeline pipeline_of(std::string id, bool builtin, std::vector<std::pair<PipelineStepType, bool>> steps) {
  Pipeline p;
  p.id = std::move(id);
  // Copies from p.id and not from the parameter, which has been moved from by now.
  p.name = p.id;
  p.is_builtin = builtin;
  for (const auto& [type, enabled] : steps) p.steps.push_back({"s", type, enabled, nlohmann::json::object()});
  return p;
}

// The built-in translation is missing from the result under every profile, not merely marked as
// unavailable. With the profile "off", a pipeline is unavailable if it has an enabled step that
// needs a model; this is why "summary" fails while "summary-off", whose only step is disabled,
// stays available.
TEST(PipelineOperations, MeetingAvailabilityDropsTheBuiltinTranslationAndNeedsAModelWhenOff) {
  const std::vector<Pipeline> store = {
      pipeline_of("builtin-transcription-only", true, {{PipelineStepType::transcribe, true}}),
      pipeline_of("builtin-translate", true, {{PipelineStepType::translate, true}}),
      pipeline_of("summary", false, {{PipelineStepType::transcribe, true}, {PipelineStepType::summarize, true}}),
      pipeline_of("summary-off", false, {{PipelineStepType::summarize, false}}),
      pipeline_of("builtin-translate", false, {{PipelineStepType::export_, true}}),  // not the built-in one
  };
  struct Case {
    const char* profile;
    std::vector<std::pair<std::string, bool>> expected;  // id, available
  };
  // Five pipelines give four options in store order. The last one shares its id with the dropped
  // pipeline but is not built in, so the id alone must not decide.
  const Case cases[] = {
      {"off", {{"builtin-transcription-only", true}, {"summary", false}, {"summary-off", true}, {"builtin-translate", true}}},
      {"standard", {{"builtin-transcription-only", true}, {"summary", true}, {"summary-off", true}, {"builtin-translate", true}}},
      {"cloud", {{"builtin-transcription-only", true}, {"summary", true}, {"summary-off", true}, {"builtin-translate", true}}},
  };
  for (const auto& c : cases) {
    const auto options = collect_pipeline_availability(store, c.profile);
    // Stops on a wrong count, as the loop below uses the same index for both lists.
    ASSERT_EQ(options.size(), c.expected.size()) << c.profile;
    for (std::size_t i = 0; i < options.size(); ++i) {
      EXPECT_EQ(options[i].pipeline.id, c.expected[i].first) << c.profile;
      EXPECT_EQ(options[i].available, c.expected[i].second) << c.profile << " " << c.expected[i].first;
      // A reason is given exactly when the pipeline is unavailable.
      EXPECT_EQ(options[i].reason.has_value(), !c.expected[i].second);
    }
  }
  const auto off = collect_pipeline_availability(store, "off");
  // Index 1 is "summary": the built-in translation before it in the store has been dropped, which
  // moves the later ones up by one.
  EXPECT_EQ(off[1].reason, "This pipeline requires an AI model. Go to Settings \u2192 AI to select a performance profile.");
  // The option carries the whole pipeline in its compact form.
  EXPECT_EQ(json::to_compact(off[0]), R"({"pipeline":)" + json::to_compact(store[0]) + R"(,"available":true,"reason":null})");
}

TEST(PipelineOperations, TagLabelsAndWatcherNames) {
  // Eight tags give six labels. The neighbours "general" and "chat" yield one "AI Chat", and
  // "General" with "general" yields one more, so a label is merged with its neighbour but may come
  // again after a different one.
  const std::vector<std::string> tags = {"general", "chat", "summarization", "General", "general", "reasoning",
                                         "translation", "transcription"};
  EXPECT_EQ(collect_llm_tag_labels(tags),
            (std::vector<std::string>{"AI Chat", "Summarization", "AI Chat", "AI Reasoning", "Translation",
                                      "Transcription Processing"}));

  // What counts is whether a shortcut is set, not what it holds: the third watcher has an empty
  // one and is still listed. It has no name, so its label is built from the id as "Watcher (c)".
  std::vector<WatchConfig> watchers(3);
  watchers[0].id = "a";
  watchers[0].name = "Calls";
  watchers[0].llm_shortcut_id = "core-summarize";
  watchers[1].id = "b";  // no shortcut: not affected
  watchers[2].id = "c";
  watchers[2].llm_shortcut_id = "";
  EXPECT_EQ(collect_llm_watcher_names(watchers), (std::vector<std::string>{"Calls", "Watcher (c)"}));

  LlmUsageInfo info{"qwen3-4b", "Qwen3 4B", true, collect_llm_tag_labels(tags), collect_llm_watcher_names(watchers)};
  // Keeps the first two labels, "AI Chat" and "Summarization", to keep the expected text short.
  info.affected_tasks.resize(2);
  // The second raw string needs the delimiter x because its content includes a closing parenthesis
  // followed by a quote, which would end a plain raw string.
  EXPECT_EQ(json::to_compact(info),
            R"({"model_id":"qwen3-4b","model_name":"Qwen3 4B","is_active":true,)"
            R"x("affected_tasks":["AI Chat","Summarization"],"affected_watchers":["Calls","Watcher (c)"]})x");
}

TEST(PipelineOperations, ResultRecordsKeepKeyOrderAndNulls) {
  // The same model appears twice, once for each step that needs it; entries are written as given,
  // without merging, and an unknown name becomes null.
  PipelineReadiness readiness{false, true, {{"qwen3-4b", std::nullopt, "Summarize"}, {"qwen3-4b", "Qwen3 4B", "Key Points"}}};
  EXPECT_EQ(json::to_compact(readiness),
            R"({"ready":false,"needs_performance_setup":true,"missing_models":[)"
            R"({"model_id":"qwen3-4b","model_name":null,"needed_for":"Summarize"},)"
            R"({"model_id":"qwen3-4b","model_name":"Qwen3 4B","needed_for":"Key Points"}]})");
  // A step without prompts has empty texts, which are written as "" and not as null.
  DefaultPromptInfo prompt{"export", "Export", "output", "", ""};
  EXPECT_EQ(json::to_compact(prompt),
            R"({"step_type":"export","display_name":"Export","category":"output","system_prompt":"",)"
            R"("user_prompt_template":""})");
}

}  // namespace
}  // namespace kelvra::records
