// The watched-folder, pipeline and history-job commands through their routes on the headless
// shell, over a fresh data root with the automation states registered the way the start-up
// registers them.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "automation/pipeline_store.hpp"
#include "automation/queue.hpp"
#include "automation/store.hpp"
#include "automation/watcher.hpp"
#include "core/json_string.hpp"
#include "llm/llm_catalogue.hpp"
#include "models/artefacts.hpp"
#include "platform/path_text.hpp"
#include "records/history_item.hpp"
#include "support/commands_fixture.hpp"
#include "support/files.hpp"
#include "support/unavailable_job_runner.hpp"

namespace kelvra::automation {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Drives the automation commands by name with JSON arguments and compares both the JSON answer and
// the state left behind. SetUp puts the pipeline store, the automation store and the watcher state
// into the shell, while the job queue stays out until a test calls register_queue, so the answer
// without a queue can be tested too. Tests first seed settings, history items or model files, then
// go through call, and afterwards read the stores, the pending jobs and the shell's recorded
// events. Those events add up over a whole test, so counts of them are running totals.
class AutomationCommands : public kelvra::testing::CommandsFixture {
 protected:
  // The base set-up runs first because it provides the state and the shell used here. The
  // automation store follows, since the watcher host takes its data directory from it, and the
  // watcher state comes last because it is built around that host.
  void SetUp() override {
    CommandsFixture::SetUp();
    *state_->pipeline_store->acquire() = automation::load_pipeline_store();
    store_ = *automation::new_automation_store();
    shell_->state().manage(store_);
    // The host gets a second store object over the same data directory and looks the queue up
    // through a callback. Because the lookup happens when the callback runs, a queue registered
    // later by register_queue is still found; before that the answer is null.
    auto host = std::make_shared<automation::WatcherHost>(
        shell_, std::make_shared<automation::AutomationStore>(store_->data_dir()),
        [weak = std::weak_ptr<shell::headless::HeadlessShell>(shell_)]() -> std::shared_ptr<automation::JobQueue> {
          // The callback holds the shell weakly, so it does not keep the shell alive through the
          // watcher state the shell itself manages. Once the shell is gone the lookup gives null.
          auto s = weak.lock();
          return s ? s->state().try_get<automation::JobQueue>() : nullptr;
        });
    watchers_ = automation::new_watcher_state(std::move(host));
    shell_->state().manage(watchers_);
  }

  // Call this before any command that is meant to queue a job, and before reading queue_, which is
  // null until then. The runner is the unavailable one, so tests look at jobs as they wait and not
  // at their results.
  void register_queue() {
    queue_ = automation::new_job_queue(shell_, store_, {}, kelvra::testing::unavailable_job_runner());
    shell_->state().manage(queue_);
  }

  // Replaces all three settings at once: leaving out the last argument clears a default pipeline
  // set by an earlier call. The acquired settings are held until the function returns, so they are
  // free again before the next command reads them.
  void set_general(const std::string& profile, bool setup_done, std::optional<std::string> default_pipeline = {}) {
    auto general = state_->prefs_general->acquire();
    general->performance_profile = profile;
    general->has_completed_performance_setup = setup_done;
    general->default_meeting_pipeline_id = std::move(default_pipeline);
  }

  // No audio list and an empty audio list are different inputs, and the tests use both. The
  // assertion ends only this helper when it fails; the calling test carries on, with the failure
  // recorded.
  void seed_history(const std::string& id, std::optional<std::vector<std::string>> audio, const std::string& text) {
    records::HistoryItem item;
    item.id = id;
    item.timestamp = "2025-01-02T03:04:05Z";
    item.text = text;
    item.preview = text;
    item.type = "meeting";
    item.audio_paths = std::move(audio);
    ASSERT_TRUE(state::history_add_item(*state_->history_store->acquire(), item));
  }

  // Gives the job ids in the order they were announced, one entry for each event, so the size of
  // the result counts announcements and not distinct jobs.
  std::vector<std::string> job_updates() {
    std::vector<std::string> out;
    for (const auto& e : shell_->events())
      if (e.event == "job-update") out.push_back(json::parse(e.payload).at("id").get<std::string>());
    return out;
  }

  // Answers are compared as raw JSON text, so an expected message needs its quotes and escapes:
  // the message abc has to be compared as "abc", quotes included.
  static std::string q(const std::string& s) { return core::json_string(s); }

  // Stands for a folder of the user's own. Output below it is refused until the dialog paths
  // remember it, which the watched-folder test relies on.
  kelvra::testing::TempDir scratch_;
  std::shared_ptr<automation::AutomationStore> store_;
  std::shared_ptr<automation::WatcherState> watchers_;
  std::shared_ptr<automation::JobQueue> queue_;
};

TEST_F(AutomationCommands, PipelinesAreListedSavedAndDeleted) {
  auto listed = json::parse(call("get_pipelines").json);
  // A fresh store lists its four built-in pipelines in a fixed order, and the indexes used below
  // depend on that order.
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0].at("id"), "builtin-transcription-only");
  EXPECT_EQ(listed[3].at("id"), "builtin-translate");

  json copy = listed[2];
  copy["id"] = "mine";
  copy["name"] = "My meeting";
  copy["is_builtin"] = false;
  // The copied pipeline has five steps, so removing index 3 leaves the four that both the listing
  // and the store are checked for.
  copy["steps"].erase(copy["steps"].begin() + 3);  // no summary
  EXPECT_EQ(call("save_pipeline", json{{"pipeline", copy}}.dump()).json, "null");
  listed = json::parse(call("get_pipelines").json);
  ASSERT_EQ(listed.size(), 5u);
  EXPECT_EQ(listed[4].at("name"), "My meeting");
  EXPECT_EQ(listed[4].at("steps").size(), 4u);
  // Reads the live store as well, so a saved pipeline has to be visible to code that does not go
  // through the command.
  EXPECT_EQ(automation::find_pipeline(*state_->pipeline_store->acquire(), "mine")->steps.size(), 4u);

  struct Case {
    std::string id, answer;
  };
  // The two refusals come first and must leave the list alone; only the last case deletes, which
  // takes the count from five back to four.
  for (const Case& c : {Case{"builtin-translate", q("Cannot delete a built-in pipeline.")},
                        Case{"nope", q("Pipeline 'nope' not found.")}, Case{"mine", "null"}}) {
    EXPECT_EQ(call("delete_pipeline", json{{"id", c.id}}.dump()).json, c.answer) << c.id;
  }
  EXPECT_EQ(json::parse(call("get_pipelines").json).size(), 4u);
}

TEST_F(AutomationCommands, DefaultPromptsPerStepType) {
  auto stats = json::parse(call("get_default_prompts", R"({"stepType": "speaker-statistics"})").json);
  EXPECT_EQ(stats, json::parse(R"({"step_type":"speaker-statistics","display_name":"Speaker Statistics",
      "category":"computation","system_prompt":"","user_prompt_template":""})"));
  auto summary = json::parse(call("get_default_prompts", R"({"stepType": "summarize"})").json);
  EXPECT_EQ(summary.at("category"), "llm");
  // The placeholder comes back unexpanded, since this is the template and not a finished prompt.
  EXPECT_EQ(summary.at("user_prompt_template"), "Please summarize the following transcript:\n\n{{text}}");
  auto chapters = json::parse(call("get_default_prompts", R"({"stepType": "topic-chapters"})").json);
  EXPECT_EQ(chapters.at("display_name"), "Topic Chapters");
  EXPECT_EQ(json::parse(call("get_default_prompts", R"({"stepType": "export"})").json).at("category"), "output");
  // Step types are matched with their case: the lower-case spelling was accepted above, the
  // capitalised one is an error. Only the start of the message is compared, which leaves the
  // reason after the colon free to change.
  const auto bad = call("get_default_prompts", R"({"stepType": "Summarize"})");
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(bad.json.starts_with("\"Unknown step type 'Summarize': ")) << bad.json;
}

// A speech model in the models folder, and the speaker model file.
void install_speech_and_speaker_models(const fs::path& data) {
  // Readiness goes by the presence of these files, so a few placeholder bytes are enough. The
  // speech model is a pair, the data file and its description, under the same base name.
  kelvra::testing::write_file(data / "models" / "asr" / "en.data", "m");
  kelvra::testing::write_file(data / "models" / "asr" / "en.meta.json", R"({"name":"en","streaming":true})");
  kelvra::testing::write_file(models::artefact_path(models::ArtefactKind::DiarizationModel), "onnx");
}

TEST_F(AutomationCommands, ReadinessNamesTheSpeechAndSpeakerModelsTheStepsNeed) {
  // Under "off" no language model is looked for; the speech and speaker models still are.
  set_general("off", true);
  // A missing model is listed once for each step that needs it, not once in total: Diarize and
  // Speaker Statistics both name the speaker model, which makes three entries for two models.
  auto r = json::parse(call("check_pipeline_readiness", R"({"pipelineId": "builtin-full-meeting"})").json);
  EXPECT_EQ(r, json::parse(R"({"ready":false,"needs_performance_setup":false,"missing_models":[
      {"model_id":"speech-model","model_name":"Speech model","needed_for":"Transcribe"},
      {"model_id":"speaker-model","model_name":"Speaker model","needed_for":"Diarize"},
      {"model_id":"speaker-model","model_name":"Speaker model","needed_for":"Speaker Statistics"}]})"))
      << r.dump();
  // In step order, with the language models after them.
  set_general("light", true);
  r = json::parse(call("check_pipeline_readiness", R"({"pipelineId": "builtin-translate"})").json);
  EXPECT_EQ(r, json::parse(R"({"ready":false,"needs_performance_setup":false,"missing_models":[
      {"model_id":"speech-model","model_name":"Speech model","needed_for":"Transcribe"},
      {"model_id":"translategemma-4b-it-q4","model_name":"TranslateGemma","needed_for":"Translate"}]})"))
      << r.dump();

  install_speech_and_speaker_models(data());
  set_general("off", true);
  // The full meeting pipeline has language-model steps and no such model is installed, yet it is
  // ready, because the profile is "off".
  for (const char* id : {"builtin-transcription-only", "builtin-transcribe-diarize", "builtin-full-meeting"}) {
    r = json::parse(call("check_pipeline_readiness", json{{"pipelineId", id}}.dump()).json);
    EXPECT_EQ(r, json::parse(R"({"ready":true,"needs_performance_setup":false,"missing_models":[]})")) << id;
  }
}

TEST_F(AutomationCommands, ReadinessNamesTheMissingModelsOfEachStep) {
  // With the speech and speaker models in place, whatever is still reported missing below is a
  // language model.
  install_speech_and_speaker_models(data());
  set_general("light", true);
  auto r = json::parse(call("check_pipeline_readiness", R"({"pipelineId": "builtin-full-meeting"})").json);
  EXPECT_EQ(r, json::parse(R"({"ready":false,"needs_performance_setup":false,"missing_models":[
      {"model_id":"qwen3-4b","model_name":"Qwen3 4B Instruct","needed_for":"Summarize"},
      {"model_id":"qwen3-4b","model_name":"Qwen3 4B Instruct","needed_for":"Topic Chapters"}]})"))
      << r.dump();

  auto model = llm::find_llm_model("qwen3-4b");
  ASSERT_TRUE(model.has_value());
  // The path comes from the catalogue entry, so the file lands where readiness looks for it. One
  // file satisfies both steps that named this model.
  kelvra::testing::write_file(llm::llm_model_path(*model, data()), "gguf");
  r = json::parse(call("check_pipeline_readiness", R"({"pipelineId": "builtin-full-meeting"})").json);
  EXPECT_TRUE(r.at("ready").get<bool>());

  // The translation model is missing here too, but with the performance setup not completed under
  // this profile the answer only asks for the setup and lists no models.
  set_general("cloud", false, "builtin-translate");
  r = json::parse(call("check_pipeline_readiness").json);
  EXPECT_EQ(r, json::parse(R"({"ready":false,"needs_performance_setup":true,"missing_models":[]})"));
  set_general("light", true, "builtin-translate");
  // Without a pipeline id the default meeting pipeline is checked. It is the same default as
  // before, and now that the setup counts as done its missing model is named.
  r = json::parse(call("check_pipeline_readiness").json);
  ASSERT_EQ(r.at("missing_models").size(), 1u);
  EXPECT_EQ(r.at("missing_models")[0].at("model_id"), "translategemma-4b-it-q4");
  EXPECT_EQ(r.at("missing_models")[0].at("needed_for"), "Translate");
  // An explicit null id is treated like an absent one and falls back to the default. An empty
  // default leaves no pipeline to check, which counts as ready.
  set_general("light", true, "");
  EXPECT_EQ(json::parse(call("check_pipeline_readiness", R"({"pipelineId": null})").json).at("ready"), true);

  auto needs =
      json::parse(call("check_pipeline_model_requirements", R"({"stepTypes": ["transcribe", "translate", "nope"]})").json);
  // Each requested type keeps its place in the answer, even the unknown one, so a caller can match
  // entries by position.
  ASSERT_EQ(needs.size(), 3u);
  EXPECT_EQ(needs[0], json::parse(R"({"step_type":"transcribe","required_model_id":null,"model_name":null,"downloaded":true})"));
  EXPECT_EQ(needs[1].at("required_model_id"), "translategemma-4b-it-q4");
  EXPECT_EQ(needs[1].at("downloaded"), false);
  EXPECT_EQ(needs[2].at("required_model_id"), nullptr);
  EXPECT_EQ(call("check_pipeline_model_requirements", R"({"stepTypes": []})").json, "[]");
}

TEST_F(AutomationCommands, WatchedFoldersAreAddedChangedAndRemoved) {
  register_queue();
  // Written before the folder is added, so that the scan made on adding it has a file to find.
  kelvra::testing::write_file(scratch_.path() / "there.wav", "audio");
  const std::string folder = platform::path_bytes(scratch_.path());
  json config = {{"id", "w1"},      {"name", "Calls"},      {"path", folder},       {"enabled", false},
                 {"modelId", "m"},  {"pipelineId", "builtin-transcribe-diarize"}, {"stabilizationDelay", nullptr}};
  EXPECT_EQ(call("add_watcher", json{{"config", config}}.dump()).json, "null");
  auto listed = json::parse(call("get_watchers").json);
  ASSERT_EQ(listed.size(), 1u);
  // The configuration said disabled; adding a folder turns it on regardless.
  EXPECT_EQ(listed[0].at("enabled"), true);
  // The scan found the file; the first sweep queues it.
  ASSERT_EQ(core::lock_or_recover(*watchers_->pending_files)->size(), 1u);

  json moved = config;
  moved["pipelineId"] = "builtin-full-meeting";
  EXPECT_EQ(call("update_watcher", json{{"config", moved}}.dump()).json, "null");
  EXPECT_EQ(json::parse(call("get_watchers").json)[0].at("pipelineId"), "builtin-full-meeting");
  json unknown = config;
  unknown["id"] = "nobody";
  // Updating or removing an unknown id answers null like a success, so the count two lines on is
  // what shows that the update did not add a folder.
  EXPECT_EQ(call("update_watcher", json{{"config", unknown}}.dump()).json, "null");
  EXPECT_EQ(call("remove_watcher", R"({"id": "nobody"})").json, "null");
  EXPECT_EQ(json::parse(call("get_watchers").json).size(), 1u);

  // Where the folder's jobs write is a place the user picked, or the data folder.
  json elsewhere = config;
  // The second entry watches the same path as the first under another id, so the refusal below is
  // about its output folder and not about the path being taken.
  elsewhere["id"] = "w2";
  elsewhere["outputDir"] = platform::path_bytes(scratch_.path() / "out");
  auto refused = call("add_watcher", json{{"config", elsewhere}}.dump());
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.json, q("The job's output folder is not allowed: " + platform::path_bytes(scratch_.path() / "out")));
  // Remembering the parent is enough: the output folder "out" lies below it and is accepted on the
  // next try.
  dialog_paths_->remember_opened(scratch_.path());
  EXPECT_EQ(call("add_watcher", json{{"config", elsewhere}}.dump()).json, "null");
  json relative = config;
  // A relative path is refused, and the final listing, with only w2 in it, shows that nothing of
  // w3 was kept.
  relative["id"] = "w3";
  relative["path"] = "calls";
  EXPECT_FALSE(call("add_watcher", json{{"config", relative}}.dump()).ok);

  EXPECT_EQ(call("remove_watcher", R"({"id": "w1"})").json, "null");
  listed = json::parse(call("get_watchers").json);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].at("id"), "w2");
}

TEST_F(AutomationCommands, JobsForAHistoryItem) {
  register_queue();
  const fs::path recordings = data() / "recordings";
  // The inner dot matters. Only the last extension is replaced, giving
  // meet.part1.speaker-turns.txt; cutting at the first dot would give both parts
  // meet.speaker-turns.txt and mix their transcripts.
  const fs::path audio = recordings / "meet.part1.ogg";
  kelvra::testing::write_file(audio, "opus");
  seed_history("h1", std::vector<std::string>{platform::path_bytes(audio)}, "  Hello there.  ");
  seed_history("h2", std::vector<std::string>{platform::path_bytes(recordings / "meet.part2.ogg")}, "Second part.");
  seed_history("bare", std::nullopt, "Only text.");
  // Text made only of spaces counts as no transcript.
  seed_history("empty", std::vector<std::string>{}, "   ");
  seed_history("gone", std::vector<std::string>{platform::path_bytes(recordings / "gone.ogg")}, "x");
  // An item without audio gets a transcript file named after its id, so an id that climbs out of
  // the folder has to be refused before anything is written.
  seed_history("../../escape", std::nullopt, "written nowhere");

  struct Case {
    std::string command, args, answer;
  };
  const Case refusals[] = {
      {"enqueue_artifact_generation", R"({"historyId": "h1", "artifactType": "summary"})",
       q("Unknown artifact type: 'summary'. Use 'summarize' or 'chapters'.")},
      {"enqueue_artifact_generation", R"({"historyId": "nope", "artifactType": "chapters"})",
       q("History item 'nope' not found")},
      {"enqueue_artifact_generation", R"({"historyId": "empty", "artifactType": "chapters"})",
       q("No transcript text available for this history item \u2014 wait for transcription to finish before generating "
         "a summary.")},
      {"enqueue_post_hoc_diarization", R"({"historyId": "bare"})",
       q("No audio file available for this history item. Diarization requires the original audio recording.")},
      {"enqueue_post_hoc_diarization", R"({"historyId": "gone"})",
       q("Audio file not found: " + platform::path_bytes(recordings / "gone.ogg") + ". It may have been deleted.")},
      {"enqueue_artifact_generation", R"({"historyId": "../../escape", "artifactType": "summarize"})",
       q("History item '../../escape' cannot name a transcript file")},
      {"enqueue_llm_diarization", R"({"historyId": "empty"})",
       q("No audio/transcript reference for this item. LLM diarization needs the saved transcript segments.")},
  };
  for (const Case& c : refusals) {
    auto r = call(c.command, c.args);
    EXPECT_FALSE(r.ok) << c.command << c.args;
    EXPECT_EQ(r.json, c.answer) << c.command << c.args;
  }
  // All seven refusals happen before the job is announced, so the window never hears of them.
  EXPECT_TRUE(job_updates().empty());

  // The transcript is written beside the audio when no transcript file is there.
  auto summary = call("enqueue_artifact_generation", R"({"historyId": "h1", "artifactType": "summarize"})");
  ASSERT_TRUE(summary.ok) << summary.json;
  const fs::path turns = recordings / "meet.part1.speaker-turns.txt";
  // The saved text is written as it is, with its outer spaces; trimming does not reach the file.
  EXPECT_EQ(kelvra::testing::read_file(turns), "  Hello there.  ");
  // A corrected transcript is preferred over the speaker turns. It also gives the chapters job a
  // different file from the waiting summary, without which that job would be dropped as a
  // duplicate.
  kelvra::testing::write_file(recordings / "meet.part1.corrected-transcript.txt", "Corrected.");
  auto chapters = call("enqueue_artifact_generation", R"({"historyId": "h1", "artifactType": "chapters"})");
  ASSERT_TRUE(chapters.ok);
  // Finds the waiting job for an answered id. It returns a value, so it cannot use a fatal
  // assertion; it records a failure and hands back an empty job, and the comparisons after it fail
  // as well.
  auto by_id = [&](const std::string& answer) {
    const std::string id = json::parse(answer).get<std::string>();
    for (const auto& j : automation::list_pending_jobs(*queue_))
      if (j.id == id) return j;
    ADD_FAILURE() << "not queued: " << id;
    return records::Job{};
  };
  EXPECT_EQ(by_id(summary.json).file_path, platform::path_bytes(turns));
  EXPECT_EQ(by_id(summary.json).llm_shortcut_id, "core-summarize");
  EXPECT_EQ(by_id(chapters.json).file_path, platform::path_bytes(recordings / "meet.part1.corrected-transcript.txt"));
  EXPECT_EQ(by_id(chapters.json).llm_shortcut_id, "core-chapters");
  EXPECT_EQ(by_id(chapters.json).source_type, records::SourceType::reprocess);
  EXPECT_EQ(by_id(chapters.json).source_id, "h1");
  // The other part of the same name keeps its own transcript, whatever the first part has.
  auto second_part = call("enqueue_artifact_generation", R"({"historyId": "h2", "artifactType": "summarize"})");
  // The audio file of this second part was never written: making a summary needs the text and the
  // audio's path, not the audio itself.
  ASSERT_TRUE(second_part.ok) << second_part.json;
  const fs::path second_turns = recordings / "meet.part2.speaker-turns.txt";
  EXPECT_EQ(by_id(second_part.json).file_path, platform::path_bytes(second_turns));
  EXPECT_EQ(kelvra::testing::read_file(second_turns), "Second part.");

  auto bare = call("enqueue_artifact_generation", R"({"historyId": "bare", "artifactType": "summarize"})");
  ASSERT_TRUE(bare.ok) << bare.json;
  EXPECT_EQ(kelvra::testing::read_file(data() / "recordings" / "artifacts" / "bare.speaker-turns.txt"), "Only text.");
  // Chapters while the summary of the same transcript waits: dropped, and answered so.
  auto bare_chapters = call("enqueue_artifact_generation", R"({"historyId": "bare", "artifactType": "chapters"})");
  EXPECT_FALSE(bare_chapters.ok);
  EXPECT_EQ(bare_chapters.json, q("The job was not queued: job " + json::parse(bare.json).get<std::string>() +
                                  " is already queued for this file"));

  // A request for a file whose job waits is answered as dropped, naming the waiting job, and
  // is not announced.
  auto first = call("enqueue_post_hoc_diarization", R"({"historyId": "h1"})");
  auto second = call("enqueue_post_hoc_diarization", R"({"historyId": "h1"})");
  ASSERT_TRUE(first.ok);
  ASSERT_FALSE(second.ok);
  EXPECT_EQ(second.json, q("The job was not queued: job " + json::parse(first.json).get<std::string>() +
                           " is already queued for this file"));
  const auto diarize = by_id(first.json);
  EXPECT_EQ(diarize.pipeline_id, "builtin-transcribe-diarize");
  EXPECT_TRUE(diarize.enable_diarization);
  // The same item was refused for the ordinary diarization because its audio is gone. This command
  // works from the saved transcript and needs only the reference.
  auto llm = call("enqueue_llm_diarization", R"({"historyId": "gone"})");
  ASSERT_TRUE(llm.ok);
  EXPECT_EQ(by_id(llm.json).pipeline_id, "builtin-llm-diarize");
  // Six jobs were accepted: summary, chapters, the second part, the bare item, one diarization and
  // one LLM diarization. The two dropped requests add neither an event nor a waiting job.
  EXPECT_EQ(job_updates().size(), 6u);
  EXPECT_EQ(automation::list_pending_jobs(*queue_).size(), 6u);
}

TEST_F(AutomationCommands, WithoutAQueueTheJobIsAnnouncedAndRefused) {
  const fs::path audio = data() / "recordings" / "talk.ogg";
  // The audio has to exist, or the request would be refused for the missing file before it got as
  // far as the queue.
  kelvra::testing::write_file(audio, "opus");
  seed_history("h1", std::vector<std::string>{platform::path_bytes(audio)}, "text");
  auto r = call("enqueue_post_hoc_diarization", R"({"historyId": "h1"})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.json, q("Job queue not available"));
  // Here the event goes out although the answer is a refusal, unlike a request dropped as a
  // duplicate, which is not announced.
  EXPECT_EQ(job_updates().size(), 1u);
}

// The folder dialog picks a folder, and the folder it gave counts as a place the user chose.
TEST_F(AutomationCommands, TheFolderDialogGivesAFolderThatMayTakeAFoldersJobs) {
  // An answer without a path stands for a cancelled dialog, which the command reports as null and
  // not as an error.
  shell_->set_dialog_answers(true, std::nullopt);
  EXPECT_EQ(call("pick_watch_folder").json, "null") << "cancelled";
  const std::filesystem::path picked = scratch_.path() / "picked";
  std::filesystem::create_directories(picked);
  shell_->set_dialog_answers(true, picked);
  EXPECT_EQ(call("pick_watch_folder").json, q(platform::path_bytes(picked)));
  bool asked_for_a_folder = false;
  for (const auto& c : shell_->calls()) asked_for_a_folder |= c.op == "pick_folder";
  EXPECT_TRUE(asked_for_a_folder);

  register_queue();
  json config = {{"id", "wp"}, {"name", "picked"}, {"path", platform::path_bytes(picked)}, {"enabled", false},
                 {"modelId", "m"}, {"pipelineId", "builtin-transcribe-diarize"}, {"stabilizationDelay", nullptr},
                 {"outputDir", platform::path_bytes(picked / "transcripts")}};
  // Nothing in this test remembers the folder by hand, so acceptance shows that the dialog command
  // did. The output folder lies below the picked one and has not been created yet.
  EXPECT_EQ(call("add_watcher", json{{"config", config}}.dump()).json, "null");
}

}  // namespace
}  // namespace kelvra::automation
