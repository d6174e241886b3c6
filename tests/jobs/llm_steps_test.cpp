// A pipeline's language-model steps: the files beside the recording, the prompts each step
// sends, the job's step and progress, the history entry; on the real llama.cpp engine (tiny
// model, answers without meaning) and at a cloud stand-in whose answer is fixed.

#include "jobs/llm_steps.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "automation/step_prompts.hpp"
#include "automation/summary_documents.hpp"
#include "cloud_stub_server.hpp"
#include "json/writer.hpp"
#include "llm/chat_prompt.hpp"
#include "llm/speaker_correction.hpp"
#include "llm/think_tags.hpp"
#include "llm_steps_fixture.hpp"
#include "records/history_item.hpp"

namespace kelvra::jobs {
namespace {

namespace fs = std::filesystem;
using records::PipelineStepType;
using T = PipelineStepType;

// Checks a pipeline's language-model steps at two levels: the helpers for paths, statistics,
// legacy pipelines and prompts are called directly, and whole pipelines go through
// run_pipeline_llm_steps. For the runs, PipelineStepsTest stores a history entry under the job's
// id, and run_steps builds the context from the fixture's fields, so a test sets base_name,
// transcript and job before it calls. The local model's answers are unpredictable, so expected
// files are worked out from the recorded answers; the stub server's answers are fixed and can be
// compared literally.
records::PipelineStep step(T type, nlohmann::json config = nlohmann::json::object(), std::string id = "s",
                           bool enabled = true) {
  return {std::move(id), type, enabled, std::move(config)};
}

// A file that can't be opened reads as an empty string, the same as an empty file, so tests that
// care about presence ask fs::exists.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Binary mode keeps line ends as given. An existing file is replaced, and the stream closes at the
// end of the statement, before a run can read the file.
void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Words have a start but no end, which is why the statistics below have to work with a fixed
// length per word.
records::SpeakerWord word(std::string text, float start, std::optional<std::uint64_t> speaker) {
  return {std::move(text), start, speaker, "overlap", std::nullopt};
}

// The base is the recording's path without its last extension: every dot left in it stays.
TEST(LlmStepFiles, ArtifactPathsFollowTheBase) {
  // Replacing the extension instead of appending would turn "/r/meeting.2024-05-01" into
  // "/r/meeting.summary.json", and recordings that differ after the dot would share one file.
  const std::pair<const char*, const char*> cases[] = {
      {"/r/meeting.2024-05-01", "/r/meeting.2024-05-01.summary.json"},
      {"/r/rec.part1.b", "/r/rec.part1.b.summary.json"},
      {"/r/rec", "/r/rec.summary.json"},
      {"/r/.hidden", "/r/.hidden.summary.json"},
      {"/r.d/rec", "/r.d/rec.summary.json"},
  };
  for (const auto& [base, path] : cases) EXPECT_EQ(step_artifact_path(base, "summary.json"), fs::path(path)) << base;
}

TEST(LlmStepFiles, SpeakerStatisticsDocument) {
  std::vector<records::SpeakerWord> words;
  // Ten words at 0.3 seconds each give speaker 0 a speaking time of 3.0, whatever the gaps between
  // the starts.
  for (int i = 0; i < 10; ++i) words.push_back(word("a", 0.5f * static_cast<float>(i), 0));
  // Sits between the two speakers on purpose: it must neither add a transition nor get an entry,
  // yet it counts in totalWords, 10 + 1 + 5 = 16.
  words.push_back(word("unassigned", 5.5f, std::nullopt));
  for (int i = 0; i < 5; ++i) words.push_back(word("b", 6.0f + 0.25f * static_cast<float>(i), 1));
  // The duration is the last start, 7.0, plus 0.3. The shares are rounded to whole percents: 3.0 /
  // 7.3 is 41.1 and becomes 41.0, 1.5 / 7.3 is 20.5 and becomes 21.0. The long digits of the
  // duration are a float widened to double.
  EXPECT_EQ(speaker_stats_json(words),
            "{\n"
            "  \"speakers\": [\n"
            "    {\n"
            "      \"percentage\": 41.0,\n"
            "      \"speaker\": 0,\n"
            "      \"totalSpeakingTimeSec\": 3.0,\n"
            "      \"wordCount\": 10\n"
            "    },\n"
            "    {\n"
            "      \"percentage\": 21.0,\n"
            "      \"speaker\": 1,\n"
            "      \"totalSpeakingTimeSec\": 1.5,\n"
            "      \"wordCount\": 5\n"
            "    }\n"
            "  ],\n"
            "  \"totalDurationSec\": 7.300000190734863,\n"
            "  \"totalTransitions\": 1,\n"
            "  \"totalWords\": 16\n"
            "}");
  // Back and forth, and words without a speaker only counted in the total.
  const auto doc = nlohmann::json::parse(speaker_stats_json(
      {word("x", 1, 2), word("y", 2, std::nullopt), word("z", 3, 5), word("w", 0.5f, 2)}));
  // Transitions follow the order of the list, not the start times: speakers 2, 5, 2 give two
  // changes with the unassigned word passed over. Sorted by start, the same words would give one.
  EXPECT_EQ(doc["totalTransitions"], 2);
  EXPECT_EQ(doc["totalWords"], 4);
  EXPECT_EQ(doc["speakers"].size(), 2u);
  // The latest start counts, 3 + 0.3, although the last word in the list starts at 0.5. The cast
  // from float reproduces the widened value exactly.
  EXPECT_EQ(doc["totalDurationSec"], static_cast<double>(3.3f));
}

TEST(LlmStepFiles, LegacyPipelines) {
  records::Job job;
  job.llm_source_lang = "de";
  job.llm_summary_topics = false;
  // Ids are matched whole, and one that isn't known becomes a custom step. So "core-chapters"
  // gives chapters, while "core-topic-chapters" falls through to custom_llm.
  const std::pair<const char*, T> kinds[] = {
      {"core-chapters", T::topic_chapters},       {"core-summarize", T::summarize},
      {"core-translate", T::translate},           {"core-key-points", T::key_points},
      {"core-action-items", T::action_items},     {"core-speaker-correction", T::speaker_correction},
      {"my-prompt", T::custom_llm},               {"core-topic-chapters", T::custom_llm},
  };
  for (const auto& [id, type] : kinds) {
    const auto p = legacy_pipeline_for_job(id, job);
    ASSERT_TRUE(p) << id;
    EXPECT_EQ(p->id, std::string("_compat_") + id);
    EXPECT_EQ(p->name, std::string("Legacy: ") + id);
    EXPECT_FALSE(p->description);
    EXPECT_FALSE(p->is_default || p->is_builtin);
    EXPECT_EQ(p->created_at, "");
    ASSERT_EQ(p->steps.size(), 1u);
    EXPECT_EQ(p->steps[0].type, type) << id;
    EXPECT_TRUE(p->steps[0].enabled);
    // The job's settings are copied under their camelCase names whatever the type of the step, and
    // a value of false is kept, not treated as absent.
    EXPECT_EQ(p->steps[0].config, (nlohmann::json{{"sourceLang", "de"}, {"summaryTopics", false}}));
    // The length of a UUID written with hyphens.
    EXPECT_EQ(p->steps[0].id.size(), 36u);
  }
  // The step id is made anew on each call, even for the same pipeline id and job.
  EXPECT_NE(legacy_pipeline_for_job("x", job)->steps[0].id, legacy_pipeline_for_job("x", job)->steps[0].id);
  // Fields the job doesn't set are left out of the config instead of being written as null.
  EXPECT_EQ(legacy_pipeline_for_job("x", records::Job{})->steps[0].config, nlohmann::json::object());
}

TEST(LlmStepPrompts, SummaryPromptFieldsAndLanguage) {
  // The title and the closing group of fields are in every summary prompt; the executive summary,
  // topics and actions between them can be switched off one by one.
  const std::string title = "\"title\": \"A short, descriptive title for this meeting/recording (max 10 words)\"";
  const std::string executive = "\"executive_summary\": \"A concise 2-3 sentence overview of the recording\"";
  const std::string topics = "\"topics\": [\"topic 1\", \"topic 2\", ...] (main topics discussed)";
  const std::string actions =
      "\"action_items\": [{\"owner\": \"person or unassigned\", \"task\": \"description\", \"deadline\": \"if "
      "mentioned or null\"}]";
  const std::string rest =
      "\"key_decisions\": [\"decision 1\", ...] (important decisions made, if any)\n"
      "\"participants\": [\"name (role)\", ...] (people mentioned in the transcript, with roles or titles when "
      "available)\n"
      "\"detailed_notes\": \"A longer, structured summary covering the main discussion points in paragraph form\"";
  // Puts the given field lines into the fixed text around them, so each case below states just
  // which fields it expects.
  const auto base = [&](const std::string& fields) {
    return "Analyze the following transcript and produce a structured summary. Respond ONLY with valid JSON (no "
           "markdown fences, no extra text). The JSON must have these fields:\n" +
           fields +
           "\nRules:\n- The title should be short and descriptive (e.g. \"Q1 Planning Review\", \"Client Onboarding "
           "Call\")\n- Keep the executive summary brief but informative\n- action_items MUST be an array of objects, "
           "each with \"owner\", \"task\", and \"deadline\" keys. Never use plain strings.\n- If a field has no "
           "relevant content, use an empty array [] or empty string \"\"\n- All string values must be properly "
           "escaped JSON strings\nExample action_items format: [{\"owner\": \"John\", \"task\": \"Review the Q1 "
           "report\", \"deadline\": \"Friday\"}]";
  };
  const std::string all = base(title + "\n" + executive + "\n" + topics + "\n" + actions + "\n" + rest);
  EXPECT_EQ(build_summary_prompt(nlohmann::json::object(), std::nullopt), all);
  // A null config counts as an empty one, and "en" adds no language instructions, so both give the
  // plain prompt.
  EXPECT_EQ(build_summary_prompt(nullptr, std::string("en")), all);
  // Only a boolean false drops a field: the string "no" is not a boolean, so the executive summary
  // stays while the topics go.
  EXPECT_EQ(build_summary_prompt({{"summaryTopics", false}, {"summaryExecutive", "no"}}, std::nullopt),
            base(title + "\n" + executive + "\n" + actions + "\n" + rest));
  EXPECT_EQ(build_summary_prompt({{"summaryTopics", false}, {"summaryExecutive", false}, {"summaryActions", false}},
                                 std::nullopt),
            base(title + "\n" + rest));

  // The two escaped bytes are the UTF-8 form of the German sharp s.
  const std::string de = "Antworten Sie ausschlie\xC3\x9Flich auf Deutsch.";
  // The language is demanded before and after the prompt, and the German sentence both opens and
  // closes the text.
  EXPECT_EQ(build_summary_prompt(nlohmann::json::object(), std::string("de")),
            de + "\nRespond entirely in German. All string values in the JSON (title, executive_summary, topics, "
                 "action_items text, key_decisions, participants, detailed_notes) MUST be in German. Do NOT "
                 "translate to English.\n\n" +
                all + "\n\nREMINDER: All output strings MUST be in German. " + de);
  const std::string same = "the same language as the transcript";
  // Codes are matched whole, so "en-US" is not taken for "en". It has no language name or sentence
  // of its own here and gets the general wording in their place.
  EXPECT_EQ(build_summary_prompt(nlohmann::json::object(), std::string("en-US")),
            "Respond entirely in " + same + ". All string values in the JSON (title, executive_summary, topics, "
                "action_items text, key_decisions, participants, detailed_notes) MUST be in " + same +
                ". Do NOT translate to English.\n\n" + all + "\n\nREMINDER: All output strings MUST be in " + same +
                ".");

  // The chapters prompt is wrapped around the text it is given, here "P", so a changed step prompt
  // gets the same language rules.
  EXPECT_EQ(build_chapters_prompt("P", std::string("de")),
            de + "\nChapter titles and descriptions MUST be written in German. Do NOT translate to English.\n\nP\n\n"
                 "REMINDER: All chapter titles and descriptions MUST be in German. " + de);
  EXPECT_EQ(build_chapters_prompt("P", std::string("en-US")),
            "Chapter titles and descriptions MUST be written in " + same + ". Do NOT translate to English.\n\nP\n\n"
                "REMINDER: All chapter titles and descriptions MUST be in " + same + ".");
  // English and no language both hand the prompt back unchanged.
  EXPECT_EQ(build_chapters_prompt("P", std::string("en")), "P");
  EXPECT_EQ(build_chapters_prompt("P", std::nullopt), "P");
}

// One recording's folder, job and history entry, with run_steps to send a pipeline through. The
// tests read the results back from the folder, the recorded events, the log and the history store,
// all of which outlive a single run.
class PipelineStepsTest : public kelvra::testing::LlmStepsTest {
 protected:
  void SetUp() override {
    // Has to run for the base class to hook the event recorder; without it answers() would stay
    // empty.
    LlmStepsTest::SetUp();
    job.id = "job-1";
    fs::create_directories(dir.path());
    records::HistoryItem item;
    item.id = "job-1";
    item.text = "old";
    // The summary is listed before any run, so a run that writes it again shows whether the entry
    // keeps each path once.
    item.artifact_paths = std::vector<std::string>{(dir.path() / "meeting.2024-05-01.summary.json").string()};
    // The guard lasts to the end of SetUp and is released before a test starts a run that needs
    // the store.
    auto store = core::lock_or_recover(state->history_store);
    ASSERT_TRUE(state::history_add_item(*store, item).has_value());
  }

  core::TextResult<LlmStepOutputs> run_steps(records::Pipeline pipeline, std::optional<std::string> turns = std::nullopt,
                                            bool skip_core = false) {
    // The references stay valid because run() waits for the task, so the coroutine is finished
    // before this function's parameters go away.
    return run([&, pipeline = std::move(pipeline), turns]() -> core::Task<core::TextResult<LlmStepOutputs>> {
      StepRunContext ctx{transcript, turns, base(), job, events, state, current_job, pipeline, skip_core};
      co_return co_await run_pipeline_llm_steps(std::move(ctx));
    });
  }

  // Worked out on each call, so a test that changes base_name moves both the next run and the
  // paths of file() to the other recording.
  fs::path base() const { return dir.path() / base_name; }
  fs::path file(std::string_view suffix) const { return step_artifact_path(base(), suffix); }
  // Returns a copy and releases the lock with it. The fixture adds a single entry, so the first is
  // the job's.
  records::HistoryItem history_item() {
    auto store = core::lock_or_recover(state->history_store);
    return state::history_list_items(*store).at(0);
  }
  std::vector<std::pair<std::string, int>> job_updates() const {
    std::vector<std::pair<std::string, int>> out;
    for (const auto& e : events->named("job-update")) {
      const auto j = nlohmann::json::parse(e.payload);
      // The defaults make a missing key visible: an empty step name and a progress of -1, which no
      // expected list contains.
      out.emplace_back(j.value("currentStep", ""), j.value("progress", -1));
    }
    return out;
  }
  void write_diarized(const std::vector<records::SpeakerWord>& words) {
    nlohmann::json list = nlohmann::json::array();
    // A word without a speaker is written with a null speaker, not without the key.
    for (const auto& w : words) list.push_back({{"text", w.text}, {"start", w.start}, {"speaker", w.speaker ? nlohmann::json(*w.speaker) : nlohmann::json()}});
    list.push_back({{"text", 5}});  // not a word: skipped
    write(file("diarized.json"), nlohmann::json{{"words", list}}.dump());
  }

  kelvra::testing::TempDir dir;
  std::string base_name = "meeting.2024-05-01";
  records::Job job;
  automation::CurrentJobSlot current_job = core::make_shared_slot<std::optional<records::Job>>("current_job");
  // Begins with a block of speaker metadata that the steps must not send to the model; `stripped`
  // is what has to remain once the block and its blank line are gone.
  std::string transcript =
      "=== SPEAKER SIMILARITY MATRIX ===\nSPEAKER_0 1.00\n\n[00:00] SPEAKER_0: Hello there.\n[00:05] SPEAKER_1: Hi.";
  std::string stripped = "[00:00] SPEAKER_0: Hello there.\n[00:05] SPEAKER_1: Hi.";
  // Has a header of its own, so a test can tell whether a step received the turns whole or without
  // their statistics.
  std::string turns_file =
      "=== SPEAKER TRANSITIONS ===\nSPEAKER_0 -> SPEAKER_1: 1\n[00:00] SPEAKER_0: Hello there.\n[00:05] SPEAKER_1: Hi.\n";
};

TEST_F(PipelineStepsTest, EveryStepOnTheLocalEngine) {
  load_engine("qwen3-4b");
  set_profile("advanced");
  // run_steps gets no turns here, so the correction prompt expected below can hold them only if
  // the run reads this file beside the recording.
  write(file("speaker-turns.txt"), turns_file);
  const std::vector<records::SpeakerWord> words = {word("Hello", 0, 0), word("there.", 0.4f, 0), word("Hi.", 5, 1)};
  write_diarized(words);
  records::Pipeline pipeline;
  // Ten of the eleven steps are enabled and seven of those ask the model; transcription,
  // statistics and export don't. The disabled step comes last, so the indexes of the enabled ones
  // match their updates.
  pipeline.steps = {step(T::transcribe),
                    step(T::speaker_correction),
                    step(T::speaker_statistics),
                    step(T::summarize, {{"summaryTopics", false}}),
                    step(T::translate),
                    step(T::action_items),
                    step(T::key_points),
                    step(T::topic_chapters),
                    step(T::export_),
                    step(T::custom_llm, {{"systemPrompt", "Answer in verse."}}, "ab"),
                    step(T::summarize, nlohmann::json::object(), "off", false)};
  const auto out = run_steps(pipeline);
  ASSERT_TRUE(out) << out.error();

  // One generation per language-model step, each with the system and user text of its kind.
  const auto chat = [](const std::string& system, const std::string& user) {
    return llm::build_chat_prompt(system, user, llm::ChatFormat::ChatML);
  };
  const auto a = answers();
  ASSERT_EQ(a.size(), 7u);
  std::vector<std::string> answer;
  // The saved files hold answers without their thinking part, so the gathered tokens are stripped
  // the same way before comparing.
  for (const auto& piece : a) answer.push_back(llm::strip_think_tags(piece));
  // The third generation is the translation, after the correction and the summary.
  const std::string translation = answer[2];
  // Shows which text each step reads. The correction gets the turns whole; the summary and
  // translation get the stripped transcript, as the correction could not be applied; the later
  // steps get the translation, apart from the chapters, which read the turns without statistics. A
  // translation step without config goes from en to es.
  const std::vector<std::string> expected_prompts = {
      chat(std::string(automation::builtin_step_prompt("core-speaker-correction")), turns_file),
      chat(build_summary_prompt({{"summaryTopics", false}}, std::nullopt), stripped),
      chat("You are a professional translator. Translate the following transcript from en to es. Preserve the "
           "original meaning, tone, and formatting. Output only the translation, no explanations.",
           stripped),
      chat(std::string(automation::builtin_step_prompt("core-action-items")), translation),
      chat(std::string(automation::builtin_step_prompt("core-key-points")), translation),
      chat(std::string(automation::builtin_step_prompt("core-topic-chapters")), automation::strip_speaker_stats(turns_file)),
      chat("Answer in verse.", translation),
  };
  EXPECT_EQ(prompts("<|im_start|>"), expected_prompts);

  // The files, in the forms of their kinds.
  EXPECT_EQ(read(file("core-speaker-correction.json")), answer[0]);
  EXPECT_FALSE(fs::exists(file("corrected-transcript.txt"))) << "a random answer is no correction";
  EXPECT_FALSE(logs.matching("[QUEUE] Failed to apply speaker corrections: Failed to parse LLM JSON: ").empty());
  EXPECT_EQ(read(file("speaker-stats.json")), speaker_stats_json(words));
  // The JSON is cut out of the answer and brought into a fixed form, so the file need not equal
  // what the model wrote.
  EXPECT_EQ(read(file("summary.json")), automation::normalise_summary_json(llm::extract_llm_json(answer[1])));
  EXPECT_EQ(read(file("translated.txt")), translation);
  EXPECT_EQ(read(file("action-items.md")), answer[3]);
  EXPECT_EQ(read(file("key-points.md")), answer[4]);
  EXPECT_EQ(read(file("chapters.json")), automation::normalise_chapters_json(llm::extract_llm_json(answer[5])));
  EXPECT_EQ(read(dir.path() / "meeting.2024-05-01.custom-ab.txt"), answer[6]);
  EXPECT_EQ(logs.matching("[QUEUE] Export step not yet implemented, skipping").size(), 1u);
  // Logged once for the run, although more than one step uses the stripped transcript.
  EXPECT_EQ(logs.matching(fmt::format("[QUEUE] Stripped {} chars of speaker metadata from transcript ({} -> {} chars)",
                                      transcript.size() - stripped.size(), transcript.size(), stripped.size()))
                .size(),
            1u);

  const std::vector<std::string> listed = {
      file("speaker-stats.json").string(), file("summary.json").string(),    file("translated.txt").string(),
      file("action-items.md").string(),    file("key-points.md").string(),   file("chapters.json").string(),
      (dir.path() / "meeting.2024-05-01.custom-ab.txt").string()};
  // The files are in the order of the steps. The raw correction answer is on disk but is not part
  // of the list.
  EXPECT_EQ(out->artifact_paths, listed);
  // The translation replaces the text; the answers of the steps after it don't.
  EXPECT_EQ(out->text, translation);

  // Step and progress before each enabled step, transcription included.
  const std::vector<std::pair<std::string, int>> updates = {
      {"Transcribe", 10},      {"Speaker Correction", 18}, {"Speaker Statistics", 26}, {"Summarize", 34},
      {"Translate", 42},       {"Action Items", 50},       {"Key Points", 58},         {"Topic Chapters", 66},
      {"Export", 74},          {"Custom LLM Prompt", 82}};
  ASSERT_EQ(job_updates().size(), updates.size());
  for (std::size_t i = 0; i < updates.size(); ++i) {
    // The range from 10 to 90 is divided among the enabled steps: with ten of them each takes 8,
    // so step i starts at 10 + 8 * i and the last at 82.
    EXPECT_EQ(job_updates()[i].second, updates[i].second) << i;
    EXPECT_EQ(job_updates()[i].first, std::string(records::step_type_display_name(pipeline.steps[i].type))) << i;
  }
  // The shared slot still holds the job as last reported, since the steps don't clear it when they
  // finish.
  EXPECT_EQ(core::lock_or_recover(current_job)->value().progress, 82);

  // The history entry lists each file once (the summary was listed before), with the text.
  const auto item = history_item();
  // The summary keeps its old place at the front, and the new files follow in the order they were
  // made.
  std::vector<std::string> in_history = {file("summary.json").string(), file("speaker-stats.json").string()};
  for (const auto& p : listed) {
    if (p != file("summary.json").string() && p != file("speaker-stats.json").string()) in_history.push_back(p);
  }
  EXPECT_EQ(item.artifact_paths, in_history);
  // The steps leave the entry in processing; ending that state is not part of this call.
  EXPECT_EQ(item.postprocessing_status, records::PostprocessingStatus::processing);
  EXPECT_EQ(item.text, translation);
  // After each step once the run has files (the export step included).
  EXPECT_EQ(events->named("history-updated").size(), 8u);
}

// Two recordings of one folder whose names differ only after a dot: each run reads its own
// words and writes its own files, and neither touches the other's.
TEST_F(PipelineStepsTest, DottedRecordingsInOneFolderKeepTheirOwnFiles) {
  load_engine("qwen3-4b");
  set_profile("advanced");
  struct Recording {
    std::string name, text;
    std::vector<records::SpeakerWord> words;
    std::vector<std::string> listed;
  };
  // The speakers and spacing differ too, so the two statistics files can't be equal by chance if
  // one run reads the other's words.
  std::vector<Recording> recordings = {
      {"standup.2024-05-01", "[00:00] SPEAKER_0: First day.", {word("First", 0, 0), word("day.", 0.4f, 0)}, {}},
      {"standup.2024-05-02", "[00:00] SPEAKER_1: Second day.", {word("Second", 0, 1), word("day.", 1, 0)}, {}}};
  records::Pipeline pipeline;
  pipeline.steps = {step(T::speaker_statistics), step(T::summarize)};
  // The engine, history entry and folder are shared by both runs; the name, text and words are
  // what changes. The returned list must hold the files of its own run alone.
  for (auto& r : recordings) {
    base_name = r.name;
    transcript = r.text;
    write_diarized(r.words);
    const auto out = run_steps(pipeline);
    ASSERT_TRUE(out) << out.error();
    r.listed = out->artifact_paths;
  }
  const auto summary_prompts = prompts("<|im_start|>");
  // Statistics don't ask the model, so there is one prompt per recording and the same index fits
  // both lists.
  ASSERT_EQ(summary_prompts.size(), recordings.size());
  for (std::size_t i = 0; i < recordings.size(); ++i) {
    const Recording& r = recordings[i];
    base_name = r.name;
    EXPECT_EQ(r.listed, (std::vector<std::string>{file("speaker-stats.json").string(), file("summary.json").string()}));
    EXPECT_EQ(read(file("speaker-stats.json")), speaker_stats_json(r.words)) << r.name;
    EXPECT_TRUE(fs::exists(file("summary.json"))) << r.name;
    EXPECT_NE(summary_prompts[i].find(r.text), std::string::npos) << r.name;
  }
  EXPECT_NE(recordings[0].listed, recordings[1].listed);
  // These are the names both recordings would share if the part after the last dot were cut off.
  for (const char* shared : {"standup.summary.json", "standup.speaker-stats.json", "standup.diarized.json"})
    EXPECT_FALSE(fs::exists(dir.path() / shared)) << shared;
}

TEST_F(PipelineStepsTest, InterruptDuringTheSecondStepKeepsTheFirstFile) {
  load_engine("qwen3-4b");
  set_profile("advanced");
  // Generations count from 0 and tokens from 1, so this raises the flag at the second token of the
  // second step. Answers run for up to six tokens, which puts the interrupt inside the answer.
  api->on_token = [this](std::size_t generation, std::size_t n) {
    if (generation == 1 && n == 2) state->queue_interrupt->store(true);
  };
  records::Pipeline pipeline;
  pipeline.steps = {step(T::key_points), step(T::action_items), step(T::custom_llm)};
  const auto out = run_steps(pipeline);
  ASSERT_FALSE(out);
  // An interrupt during a model call carries the prefix of the failed call; one seen before a
  // step, as below, is the bare marker.
  EXPECT_EQ(out.error(), "LLM inference failed: __MEETING_INTERRUPTED__");
  EXPECT_TRUE(fs::exists(file("key-points.md")));
  EXPECT_FALSE(fs::exists(file("action-items.md")));
  const auto item = history_item();
  ASSERT_TRUE(item.artifact_paths);
  // The entry is updated after each step and not at the end of the run, so the finished file stays
  // listed although the run returns an error.
  EXPECT_EQ(item.artifact_paths->back(), file("key-points.md").string());
  EXPECT_EQ(api->generations(), 2u);

  // Raised before a step, the step does not start.
  events->clear();
  // Nothing has lowered the flag since the first run, so this one stops at its first step.
  const auto again = run_steps(pipeline);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "__MEETING_INTERRUPTED__");
  EXPECT_EQ(api->generations(), 2u);
  // The step is announced before the flag is checked, so a single update appears though no
  // generation starts.
  EXPECT_EQ(job_updates().size(), 1u);
}

TEST_F(PipelineStepsTest, NothingEnabledDoesNothing) {
  records::Pipeline pipeline;
  pipeline.steps = {step(T::summarize, {}, "a", false), step(T::transcribe, {}, "b", false)};
  const auto out = run_steps(pipeline);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->artifact_paths.empty());
  EXPECT_FALSE(out->text || out->title);
  EXPECT_TRUE(events->events().empty());
  EXPECT_EQ(history_item().text, "old");
  // Counts the directory's entries: a run without enabled steps may not leave a single file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 0);

  // Left-out core steps count for nothing; without diarized words the statistics are skipped.
  pipeline.steps = {step(T::transcribe), step(T::diarize), step(T::speaker_statistics)};
  // With the core steps left out, just the statistics remain, and they are numbered 1/1 and start
  // at 10 as if they were the whole pipeline.
  ASSERT_TRUE(run_steps(pipeline, std::nullopt, true));
  // The step is reported even though it is then skipped for want of words, and the run still
  // succeeds.
  EXPECT_EQ(job_updates(), (std::vector<std::pair<std::string, int>>{{"Speaker Statistics", 10}}));
  EXPECT_EQ(logs.matching("[QUEUE] Skipping speaker statistics: no diarized word data").size(), 1u);
  EXPECT_EQ(logs.matching("[QUEUE] Pipeline step 1/1: Speaker Statistics").size(), 1u);
}

TEST_F(PipelineStepsTest, CustomStepFilesStayBesideTheRecording) {
  kelvra::testing::CloudStubServer stub;
  kelvra::testing::StubAnswer stream;
  // A streamed reply as server-sent events: one piece with the whole text, then the end mark.
  stream.pieces = {"data: {\"choices\":[{\"delta\":{\"content\":\"ok\"},\"finish_reason\":\"stop\"}]}\n\n",
                   "data: [DONE]\n\n"};
  stub.answer(stream);
  {
    // The guard lives in its own block so that the preferences are unlocked before the run reads
    // them.
    auto general = core::lock_or_recover(state->prefs_general);
    general->performance_profile = "cloud";
    general->cloud_provider = "custom";
    general->cloud_hostname = stub.base_url();
    general->cloud_api_key = "k";
    general->cloud_model_id = "m";
  }
  records::Pipeline pipeline;
  // The last literal is split because a hex escape takes in every hex digit that follows: without
  // the break, the "cdef" would become part of the escape.
  pipeline.steps = {step(T::custom_llm, {}, "ab"), step(T::custom_llm, {}, "1b4e28ba-2fa1-4d2e-9f3c-0a1b2c3d4e5f"),
                    step(T::custom_llm, {}, "../../outside"), step(T::custom_llm, {}, "a/b\xC3\xA9" "cdef")};
  const auto out = run_steps(pipeline);
  ASSERT_TRUE(out) << out.error();
  // Eight bytes of the id go into the name, with dots, slashes and non-ASCII bytes turned into
  // underscores. "../../outside" is cut to "../../ou" and becomes "______ou"; the accented letter
  // is two bytes and gives two underscores. No separator survives, so the file can't leave the
  // folder.
  const std::vector<std::string> names = {"meeting.2024-05-01.custom-ab.txt", "meeting.2024-05-01.custom-1b4e28ba.txt",
                                          "meeting.2024-05-01.custom-______ou.txt",
                                          "meeting.2024-05-01.custom-a_b__cde.txt"};
  ASSERT_EQ(out->artifact_paths.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(out->artifact_paths[i], (dir.path() / names[i]).string());
    EXPECT_EQ(read(dir.path() / names[i]), "ok") << names[i];
  }
  // The system text of a step without its own prompt.
  EXPECT_EQ(nlohmann::json::parse(stub.requests().at(0).body).at("messages").at(0).at("content"),
            "You are a helpful assistant.");
}

TEST_F(PipelineStepsTest, CorrectionFeedsTheSummaryAtTheCloudProvider) {
  // One answer serves all four steps, so it mixes a speaker map with a title and topics. The
  // second speaker has no name, which makes the role stand in for it.
  const std::string answer =
      R"({"merges": [], "speaker_map": {"SPEAKER_0": {"name": "Ann", "role": "Host"}, "SPEAKER_1": )"
      R"({"name": null, "role": "Guest"}}, "title": "Weekly sync", "topics": "a, b"})";
  kelvra::testing::CloudStubServer stub;
  // The answer is wrapped in prose and a fence, so a step that needs JSON must extract it, while
  // one that stores text keeps the wrapping.
  const nlohmann::json choice = {{"delta", {{"content", "Here:\n```json\n" + answer + "\n```"}}},
                                 {"finish_reason", "stop"}};
  const nlohmann::json chunk = {{"choices", nlohmann::json::array({choice})}};
  kelvra::testing::StubAnswer stream;
  stream.pieces = {"data: " + chunk.dump() + "\n\n", "data: [DONE]\n\n"};
  stub.answer(stream);
  {
    auto general = core::lock_or_recover(state->prefs_general);
    general->performance_profile = "cloud";
    general->cloud_provider = "custom";
    general->cloud_hostname = stub.base_url();
    general->cloud_api_key = "k";
    general->cloud_model_id = "m";
  }
  // The source language also sets the language of the summary and chapters, which are therefore
  // asked for in German.
  job.llm_source_lang = "de";
  job.streaming = true;
  write_diarized({word("Hello", 0, 0), word("there.", 0.4f, 0), word("Hi.", 5, 1)});
  records::Pipeline pipeline;
  // The target 7 is not a string, so the step falls back to the job's own target language, "fr",
  // set below.
  pipeline.steps = {step(T::speaker_correction), step(T::summarize),
                    step(T::translate, {{"sourceLang", "de"}, {"targetLang", 7}}), step(T::topic_chapters)};
  job.llm_target_lang = "fr";
  // The turns are passed in this time, and no speaker-turns file is written.
  const auto out = run_steps(pipeline, turns_file);
  ASSERT_TRUE(out) << out.error();

  const std::string full = "Here:\n```json\n" + answer + "\n```";
  const auto corrected = llm::apply_speaker_correction_json(
      {word("Hello", 0, 0), word("there.", 0.4f, 0), word("Hi.", 5, 1)}, full);
  ASSERT_TRUE(corrected);
  // Pins the text literally, since comparing the file with the helper's own result would not
  // notice a change in the helper. Consecutive words of one speaker join into one turn.
  EXPECT_EQ(*corrected, "[00:00] Ann: Hello there.\n\n[00:05] Guest: Hi.\n");
  EXPECT_EQ(read(file("core-speaker-correction.json")), full);
  EXPECT_EQ(read(file("corrected-transcript.txt")), *corrected);
  EXPECT_EQ(read(file("summary.json")), automation::normalise_summary_json(answer));
  // A translation is plain text, so the answer is stored whole, fence included.
  EXPECT_EQ(read(file("translated.txt")), full);
  // The answer is an object without chapters, which gives an empty list and not a failed step.
  EXPECT_EQ(read(file("chapters.json")), "[]");
  // The title comes out of the summary's JSON, whereas the text is the translation.
  EXPECT_EQ(out->title, "Weekly sync");
  EXPECT_EQ(out->text, full);
  EXPECT_EQ(logs.matching("[QUEUE] Summary title: Weekly sync").size(), 1u);

  // What each request carried: the turns as given, then the corrected transcript, which the
  // translation translates; the chapters read the turns, stripped, not the translation.
  const auto requests = stub.requests();
  // One request per step, in the order of the pipeline, so the indexes below are those of the
  // steps.
  ASSERT_EQ(requests.size(), 4u);
  const auto texts = [&](std::size_t i) {
    const auto m = nlohmann::json::parse(requests[i].body).at("messages");
    return std::pair{m.at(0).at("content").get<std::string>(), m.at(1).at("content").get<std::string>()};
  };
  EXPECT_EQ(texts(0), std::pair(automation::load_step_prompts("core-speaker-correction"), turns_file));
  // The summary reads the corrected transcript in place of the given one, so the names found by
  // the first step reach it.
  EXPECT_EQ(texts(1), std::pair(build_summary_prompt(nlohmann::json::object(), std::string("de")), *corrected));
  EXPECT_EQ(texts(2).first,
            "You are a professional translator. Translate the following transcript from de to fr. Preserve the "
            "original meaning, tone, and formatting. Output only the translation, no explanations.");
  EXPECT_EQ(texts(2).second, *corrected);
  EXPECT_EQ(texts(3), std::pair(build_chapters_prompt(automation::load_step_prompts("core-topic-chapters"),
                                                      std::string("de")),
                                automation::strip_speaker_stats(turns_file)));
  // The streaming job announces its correction and translation calls only.
  EXPECT_EQ(events->named("job-llm-start").size(), 2u);
  EXPECT_EQ(events->named("job-llm-complete").size(), 2u);
}

}  // namespace
}  // namespace kelvra::jobs
