// A meeting's job end to end, against a private PulseAudio server (tests/env/with_pulseaudio.sh):
// the meeting recorded through the page commands with the real speech engine, stopped, and
// its queued job run by the queue the program's automation start-up makes (with the program's
// job runner), started as the pages start it. The user has chosen a local language model and
// left the meeting pipeline at its default, the full meeting: its summary and chapters run on
// the real llama.cpp engine over a tiny random model. Then the summary is asked for again
// after the speakers were named: a reprocess job of the meeting.
//
// A meeting's start unloads the language model, and a job would load the profile's model file
// again; the tiny model's random answers would then run to the end of its context. So the queue
// is started once the meeting has stopped, and the job finds the tiny model already loaded as
// the profile's model, through a recorder that keeps each prompt and ends each answer after a
// few tokens.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/automation_startup.hpp"
#include "app/dispatcher.hpp"
#include "app_state/app_state.hpp"
#include "automation/pipeline_store.hpp"
#include "automation/queue.hpp"
#include "automation/step_prompts.hpp"
#include "core/slot.hpp"
#include "json/json.hpp"
#include "json/record.hpp"
#include "jobs/llm_steps.hpp"
#include "llm/llm_engine.hpp"
#include "llm_steps_fixture.hpp"
#include "models/model_services.hpp"
#include "paths/app_paths.hpp"
#include "speech_audio.hpp"
#include "state/history_store.hpp"
#include "state/preferences.hpp"
#include "state/atomic_write.hpp"
#include "state/text_file.hpp"
#include "support/capture_helpers.hpp"
#include "support/capture_log.hpp"
#include "support/meeting_rig.hpp"
#include "support/temp_data_root.hpp"
#include "support/tiny_gguf.hpp"
#include "window-shell/headless/headless_shell.hpp"

namespace {

using namespace std::chrono_literals;
using namespace kelvra;
namespace kt = kelvra::testing;
namespace fs = std::filesystem;

class MeetingJobEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the real language-model engine is not instrumented for ThreadSanitizer";
#endif
    app_state::AppStateSources sources;
    sources.history = state::history_load;
    sources.pipelines = automation::load_pipeline_store;
    state = app_state::AppState::create(std::move(sources));
  }
  void TearDown() override {
    if (queue) {
      queue->worker_started->store(false);
      queue->worker.abort();
      (void)queue->worker.wait_for(10s);
    }
    if (state) core::lock_or_recover(state->llm_engine)->reset();
  }

  // The tiny model in the engine slot, loaded as the catalogue model of the "light" profile.
  void load_light_model() {
    const fs::path file = root.root() / "tiny.gguf";
    std::string error;
    ASSERT_TRUE(kt::write_tiny_llama_gguf(file, 11, error)) << error;
    auto engine = llm::load_engine_with_cpu_fallback(file, 0, {"nuvrel_kelvra::automation::queue", "[QUEUE]", false}, api);
    ASSERT_TRUE(engine.has_value()) << engine.error();
    *core::lock_or_recover(state->llm_engine) = *engine;
    *core::lock_or_recover(state->llm_loaded_model_id) = "qwen3-0.6b";
  }

  // The job's last "job-update", once it is completed or failed.
  std::optional<records::Job> finished(const std::string& id, std::chrono::seconds limit) {
    std::optional<records::Job> last;
    kt::eventually(
        [&] {
          for (const auto& e : shell->events()) {
            if (e.event != "job-update") continue;
            auto j = json::from_text<records::Job>(e.payload);
            if (!j || j->id != id) continue;
            if (j->status == records::JobStatus::completed || j->status == records::JobStatus::failed) last = *j;
          }
          return last.has_value();
        },
        limit);
    return last;
  }

  kt::TempDataRoot root;
  kt::ScopedLogCapture logs;
  std::shared_ptr<app_state::AppState> state;
  std::shared_ptr<shell::headless::HeadlessShell> shell = shell::headless::HeadlessShell::create();
  std::shared_ptr<automation::JobQueue> queue;
  std::shared_ptr<kt::RecordingLlamaApi> api = std::make_shared<kt::RecordingLlamaApi>(llm::llama_cpp_api());
};

TEST_F(MeetingJobEndToEnd, AStoppedMeetingsJobRunsItsSummaryOnTheLocalModelAndFillsItsHistoryItem) {
  const auto& rec = kt::spoken_sentences(1.0);
  ASSERT_FALSE(rec.samples.empty());
  const auto model = kt::install_english_model();
  ASSERT_TRUE(model) << model.error();
  kt::prepare_meeting_shell(*shell, state, *model);
  core::lock_or_recover(state->prefs_general)->performance_profile = "light";

  // The automation as the program's set-up registers it (the pages start its queue below).
  auto automation = app::make_automation_startup();
  auto store = automation->create_store();
  ASSERT_TRUE(store);
  shell->state().manage(store);
  queue = automation->create_job_queue(shell, store);
  ASSERT_TRUE(queue);
  shell->state().manage(queue);
  shell->set_invoke_handler(app::make_invoke_handler(shell));

  auto prepared = shell->invoke("main", "prepare_meeting_mode").get();
  ASSERT_TRUE(prepared.ok) << prepared.json;
  auto started = shell->invoke("main", "start_meeting_recording").get();
  ASSERT_TRUE(started.ok) << started.json;
  ASSERT_TRUE(kt::speak_both_sides(*shell, rec));
  auto stopped = shell->invoke("main", "stop_meeting_recording").get();
  ASSERT_TRUE(stopped.ok) << stopped.json;
  const auto result = json::parse(stopped.json).value();
  ASSERT_EQ(result.at("audio_paths").size(), 1U) << stopped.json;
  const fs::path recording = result.at("audio_paths").at(0).get<std::string>();
  const fs::path base = fs::path(recording).replace_extension();
  const auto turns = state::read_text_file(fs::path(base).replace_extension("speaker-turns.txt"));
  ASSERT_TRUE(turns) << turns.error().display();
  // The meeting is over: the tiny model loaded, and the queue started as the pages start it.
  load_light_model();
  ASSERT_TRUE(shell->invoke("main", "start_queue_processing").get().ok);

  auto items = state::history_list_items(*state->history_store->acquire());
  ASSERT_EQ(items.size(), 1U);
  const std::string id = items.front().id;
  const auto done = finished(id, 240s);
  ASSERT_TRUE(done) << "the meeting's job did not finish";
  ASSERT_EQ(done->status, records::JobStatus::completed) << done->error.value_or("");
  EXPECT_EQ(done->pipeline_id, "builtin-full-meeting");

  // Without a diarized transcript the speaker statistics are left out; the summary and the
  // chapters ran on the engine, in that order, over the meeting's own words.
  EXPECT_EQ(logs.matching("[QUEUE] Meeting job: executing pipeline 'Full Meeting' (5 steps, skip_core=true, "
                          "has_diarization=false)")
                .size(),
            1U);
  std::vector<std::string> prompts;
  for (const auto& text : api->texts())
    if (text.starts_with("<|im_start|>")) prompts.push_back(text);
  ASSERT_EQ(prompts.size(), 2U);
  EXPECT_NE(prompts[0].find(jobs::build_summary_prompt(nlohmann::json::object(), done->llm_source_lang)),
            std::string::npos)
      << prompts[0];
  EXPECT_NE(prompts[1].find(automation::builtin_step_prompt("core-topic-chapters")), std::string::npos) << prompts[1];
  for (const auto& prompt : prompts) {
    EXPECT_GE(kt::words_found(prompt, {"meeting", "starts", "ten", "thirty"}), 3U) << prompt;
    EXPECT_GE(kt::words_found(prompt, {"weather", "nice", "today"}), 2U) << prompt;
  }
  // The answers stream under the job's id.
  std::string streamed;
  for (const auto& e : shell->events()) {
    if (e.event != "job-llm-token") continue;
    const auto token = nlohmann::json::parse(e.payload);
    EXPECT_EQ(token.at("id"), id);
    streamed += token.at("token").get<std::string>();
  }

  // The step files beside the recording (a random answer is no JSON and is kept as it came),
  // listed once in the meeting's history item, which keeps its live transcript and is completed.
  const fs::path summary = fs::path(base).replace_extension("summary.json");
  const fs::path chapters = fs::path(base).replace_extension("chapters.json");
  for (const auto& p : {summary, chapters}) {
    const std::string text = state::read_text_file(p).value_or("");
    EXPECT_FALSE(text.empty()) << p;
    EXPECT_NE(streamed.find(text), std::string::npos) << p << ": " << text;
  }
  EXPECT_FALSE(fs::exists(fs::path(base).replace_extension("speaker-stats.json")));
  items = state::history_list_items(*state->history_store->acquire());
  ASSERT_EQ(items.size(), 1U);
  const auto& item = items.front();
  EXPECT_EQ(item.id, id);
  EXPECT_EQ(item.type, "meeting");
  EXPECT_EQ(item.postprocessing_status, records::PostprocessingStatus::completed);
  EXPECT_EQ(item.text, *turns);
  ASSERT_TRUE(item.artifact_paths);
  for (const auto& p : {summary, chapters}) {
    EXPECT_EQ(std::count(item.artifact_paths->begin(), item.artifact_paths->end(), p.string()), 1) << p;
  }
  // The history file on disk says the same.
  const auto saved = json::parse(state::read_text_file(paths::app_data_dir() / "history.json").value_or("")).value();
  ASSERT_EQ(saved.size(), 1U);
  EXPECT_EQ(saved[0].at("postprocessing_status"), "completed");

  // The job's steps as the pages see them, and the job ran once.
  std::vector<std::string> steps;
  int completed = 0;
  for (const auto& e : shell->events()) {
    if (e.event != "job-update") continue;
    auto j = json::from_text<records::Job>(e.payload);
    if (!j || j->id != id) continue;
    if (j->status == records::JobStatus::completed) ++completed;
    if (j->current_step && (steps.empty() || steps.back() != *j->current_step)) steps.push_back(*j->current_step);
  }
  EXPECT_EQ(completed, 1);
  EXPECT_EQ(steps, (std::vector<std::string>{"Summarize", "Topic Chapters", "Saving"}));
  EXPECT_TRUE(automation::list_pending_jobs(*queue).empty());

  // The user names the speakers and asks for the summary again: a reprocess job over the
  // stored meeting reads the corrected transcript, writes the summary anew and lists it once.
  const std::string corrected = "[00:00] Alice: the meeting starts at ten thirty\n[00:02] Bob: the weather is nice today\n";
  ASSERT_TRUE(state::atomic_write(fs::path(base).replace_extension("corrected-transcript.txt"), corrected));
  auto asked = shell->invoke("main", "enqueue_artifact_generation",
                             nlohmann::json{{"historyId", id}, {"artifactType", "summarize"}}.dump())
                   .get();
  ASSERT_TRUE(asked.ok) << asked.json;
  const auto again = finished(json::parse(asked.json).value().get<std::string>(), 120s);
  ASSERT_TRUE(again) << "the reprocess job did not finish";
  ASSERT_EQ(again->status, records::JobStatus::completed) << again->error.value_or("");
  prompts.clear();
  for (const auto& text : api->texts())
    if (text.starts_with("<|im_start|>")) prompts.push_back(text);
  ASSERT_EQ(prompts.size(), 3U);
  EXPECT_NE(prompts[2].find("Alice: the meeting starts at ten thirty"), std::string::npos) << prompts[2];
  items = state::history_list_items(*state->history_store->acquire());
  ASSERT_EQ(items.size(), 1U);
  EXPECT_EQ(items.front().postprocessing_status, records::PostprocessingStatus::completed);
  ASSERT_TRUE(items.front().artifact_paths);
  EXPECT_EQ(std::count(items.front().artifact_paths->begin(), items.front().artifact_paths->end(), summary.string()), 1);
  EXPECT_EQ(std::count(items.front().artifact_paths->begin(), items.front().artifact_paths->end(), chapters.string()), 1);
  EXPECT_EQ(logs.matching("[QUEUE] Reprocess job completed for " + id).size(), 1U);
}

}  // namespace
