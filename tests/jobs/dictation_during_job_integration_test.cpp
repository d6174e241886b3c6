// Dictation started while a file job transcribes, against a private PulseAudio server
// (tests/env/with_pulseaudio.sh), with the real speech engine and its built-in English model:
// the job runs on the queue the program's automation start-up makes, on the streaming path,
// and dictation is started through the page command as the shortcut starts it. Dictation
// must not wait for the job's file, and the job must still end with every word of it once.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/automation_startup.hpp"
#include "app/dispatcher.hpp"
#include "app_state/app_state.hpp"
#include "automation/pipeline_store.hpp"
#include "automation/queue.hpp"
#include "commands/windows.hpp"
#include "file_fixtures.hpp"
#include "json/json.hpp"
#include "json/record.hpp"
#include "live/mode_ui.hpp"
#include "paths/app_paths.hpp"
#include "recognizers/transcriber_pool.hpp"
#include "speech_audio.hpp"
#include "state/history_store.hpp"
#include "support/capture_helpers.hpp"
#include "support/meeting_rig.hpp"
#include "support/temp_data_root.hpp"
#include "window-shell/headless/headless_shell.hpp"

namespace {

using namespace std::chrono_literals;
namespace kt = kelvra::testing;
namespace fs = std::filesystem;

class DictationDuringJob : public ::testing::Test {
 protected:
  void SetUp() override {
    kelvra::app_state::AppStateSources sources;
    sources.history = kelvra::state::history_load;
    sources.pipelines = kelvra::automation::load_pipeline_store;
    state = kelvra::app_state::AppState::create(std::move(sources));
  }
  void TearDown() override {
    if (!queue) return;
    queue->worker_started->store(false);
    queue->worker.abort();
    (void)queue->worker.wait_for(10s);
  }

  // The job's status in its last "job-update".
  std::optional<kelvra::records::Job> last_update(const std::string& id) const {
    std::optional<kelvra::records::Job> last;
    for (const auto& e : shell->events()) {
      if (e.event != "job-update") continue;
      auto j = kelvra::json::from_text<kelvra::records::Job>(e.payload);
      if (j && j->id == id) last = *j;
    }
    return last;
  }
  // The job's highest "job-progress" so far.
  int progress(const std::string& id) const {
    int best = -1;
    for (const auto& e : shell->events()) {
      if (e.event != "job-progress") continue;
      const auto payload = nlohmann::json::parse(e.payload);
      if (payload["id"] == id) best = std::max(best, payload["progress"].get<int>());
    }
    return best;
  }

  kt::TempDataRoot root;
  std::shared_ptr<kelvra::app_state::AppState> state;
  std::shared_ptr<kelvra::shell::headless::HeadlessShell> shell = kelvra::shell::headless::HeadlessShell::create();
  std::shared_ptr<kelvra::automation::JobQueue> queue;
};

TEST_F(DictationDuringJob, DictationStartsAtOnceAndTheJobStillKeepsEveryWordOnce) {
  const auto& rec = kt::spoken_sentences();
  ASSERT_FALSE(rec.samples.empty());
  const auto model = kt::install_english_model();
  ASSERT_TRUE(model) << model.error();
  kt::prepare_meeting_shell(*shell, state, *model);
  *state->is_streaming.acquire() = true;
  shell->state().manage(std::make_shared<kelvra::live::WindowMaker>(
      kelvra::live::WindowMaker{&kelvra::commands::ensure_window_exists}));

  auto automation = kelvra::app::make_automation_startup();
  auto store = automation->create_store();
  ASSERT_TRUE(store);
  shell->state().manage(store);
  queue = automation->create_job_queue(shell, store);
  ASSERT_TRUE(queue);
  shell->state().manage(queue);
  shell->set_invoke_handler(kelvra::app::make_invoke_handler(shell));

  // The sentences four times over: a file that takes the job some seconds.
  constexpr int kRounds = 4;
  std::vector<float> samples;
  std::string reference;
  for (int r = 0; r < kRounds; ++r) {
    samples.insert(samples.end(), rec.samples.begin(), rec.samples.end());
    for (const auto& s : kt::test_sentences()) reference += (reference.empty() ? "" : " ") + s;
  }
  const fs::path file = root.root() / "long-talk.wav";
  kt::write_wav(file, samples, 1, static_cast<std::uint32_t>(rec.sample_rate));
  kelvra::records::Job job;
  job.id = "job-long";
  job.source_type = kelvra::records::SourceType::manual;
  job.file_path = file.string();
  job.created_at = kelvra::records::new_job_created_at();
  ASSERT_TRUE(kelvra::automation::enqueue_job(*queue, job).accepted());
  ASSERT_TRUE(shell->invoke("main", "start_queue_processing").get().ok);

  // Once the job is a little way into its file, the user starts dictation.
  ASSERT_TRUE(kt::eventually([&] { return progress(job.id) >= 5; }, 120s)) << "the job made no progress";
  const auto asked = std::chrono::steady_clock::now();
  auto started = shell->invoke("main", "start_recording").get();
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  ASSERT_TRUE(started.ok) << started.json;
  EXPECT_EQ(started.json, "\"Recording started\"");
  const auto during = last_update(job.id);
  std::cout << "[DICTATION-DURING-JOB] dictation started after " << waited.count() << " ms, the job at "
            << progress(job.id) << " %\n";
  ASSERT_TRUE(during);
  EXPECT_NE(during->status, kelvra::records::JobStatus::completed) << "the job ended before dictation started";
  // Generous for a loaded machine: without the fix, the start waited for the rest of the file.
  EXPECT_LT(waited, 5s);

  // Dictation hears its sentence while the job goes on.
  ASSERT_TRUE(kt::play_sentence(rec, 0, "kelvra_mic_feed"));
  std::this_thread::sleep_for(1500ms);
  auto stopped = shell->invoke("main", "stop_recording").get();
  ASSERT_TRUE(stopped.ok) << stopped.json;

  ASSERT_TRUE(kt::eventually(
      [&] {
        const auto j = last_update(job.id);
        return j && (j->status == kelvra::records::JobStatus::completed || j->status == kelvra::records::JobStatus::failed);
      },
      300s));
  const auto done = last_update(job.id);
  ASSERT_EQ(done->status, kelvra::records::JobStatus::completed) << done->error.value_or("");

  std::string heard;
  for (const auto& e : shell->events())
    if (e.event == "transcript-update") heard += e.payload + "\n";
  EXPECT_GE(kt::words_found(heard, {"meeting", "starts", "thirty"}), 2U) << heard;

  std::optional<kelvra::records::HistoryItem> job_item;
  for (const auto& item : kelvra::state::history_list_items(*state->history_store->acquire()))
    if (item.id == job.id) job_item = item;
  ASSERT_TRUE(job_item);
  // Every word of the file once: none lost where dictation started, none decoded twice.
  std::string words = job_item->text;
  std::erase(words, '.');
  EXPECT_LE(kt::word_error_rate({reference}, {words}), 0.2) << job_item->text;
  std::size_t coffee = 0;
  for (std::size_t at = words.find("coffee"); at != std::string::npos; at = words.find("coffee", at + 1)) ++coffee;
  EXPECT_EQ(coffee, static_cast<std::size_t>(kRounds)) << job_item->text;
  EXPECT_EQ(state->pool->acquire()->has_stream("job:" + job.id), false);
}

}  // namespace
