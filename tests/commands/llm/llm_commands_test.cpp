/*
 * Runs the local model commands (list, status, usage, cancel, select, delete, abort) on real files
 * in a temporary data root and on the state of a fresh AppState. The tests set up a situation
 * through the fixture's helpers, call one command, then check its result or error text along with
 * what it left behind: files, state slots, saved settings, log lines and events. Several also
 * poison a lock to show how far a command gets before it gives up, which fixes the order of its
 * steps. Poisoning comes last in a test or after the checks that need the slot intact.
 */
#include "commands/llm.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app_state/app_state.hpp"
#include "automation/store.hpp"
#include "core/tasks.hpp"
#include "json/command.hpp"
#include "llm/llm_catalogue.hpp"
#include "models/model_download.hpp"
#include "paths/app_paths.hpp"
#include "state/persistence.hpp"
#include "support/capture_log.hpp"
#include "support/fake_credential_store.hpp"
#include "support/files.hpp"
#include "support/idle_llm_engine.hpp"
#include "support/poisoned_slot.hpp"
#include "support/recording_event_sink.hpp"
#include "support/temp_data_root.hpp"

namespace kelvra::commands {
namespace {

using testing::poison;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write(const fs::path& path, const std::string& text = "") {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Commands take st_, which is made from app_, so tests change the state through st_ and can see
// the effect through either.
class LlmCommandsTest : public ::testing::Test {
 protected:
  LlmCommandsTest()
      : credentials_(std::make_shared<testing::FakeCredentialStore>()),
        previous_(state::install_credential_store(credentials_)),
        app_(app_state::AppState::create()),
        st_(LlmState::of(*app_, paths::app_data_dir())) {}
  // Runs before the members are destroyed, so the former credential store is back in place while
  // app_ still exists.
  ~LlmCommandsTest() override { state::install_credential_store(previous_); }

  // Only for ids in the catalogue: the lookup's result is dereferenced unchecked.
  fs::path model_file(const char* id) const { return llm::llm_model_path(*llm::find_llm_model(id), st_.data_root); }
  // Four bytes are enough, as the commands tested here go by the file being there and not by its
  // content.
  void download(const char* id) { write(model_file(id), "gguf"); }
  void set_active(const std::string& id) { core::lock_or_recover(st_.prefs.models)->active_llm_model_id = id; }
  std::string active() const { return core::lock_or_recover(st_.prefs.models)->active_llm_model_id; }
  // Puts an engine in the slot, as a loaded model; the weak handle tells when it is let go.
  std::weak_ptr<llm::LlmEngine> load_engine(const char* id) {
    // The local pointer ends with this function, so the engine then lives through the slot. That
    // makes expired() on the returned handle a test of whether a command emptied it.
    auto engine = testing::make_idle_llm_engine();
    *core::lock_or_recover(st_.engine.engine) = engine;
    *core::lock_or_recover(st_.engine.loaded_model_id) = id;
    return engine;
  }
  bool engine_empty() const {
    return *core::lock_or_recover(st_.engine.engine) == nullptr && !*core::lock_or_recover(st_.engine.loaded_model_id);
  }
  // Keeps only records under kLlmTarget, so that lines logged by other parts do not upset the
  // exact comparisons.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& r : log_.records())
      if (r.target == kLlmTarget) out.push_back(r.message);
    return out;
  }

  // Members are built in this order, whatever the constructor's list says: the data root and the
  // fake credential store must be in place before app_ is created, and st_ needs app_.
  testing::TempDataRoot root_;
  testing::ScopedLogCapture log_;
  std::shared_ptr<testing::FakeCredentialStore> credentials_;
  std::shared_ptr<platform::CredentialStore> previous_;
  std::shared_ptr<app_state::AppState> app_;
  LlmState st_;
};

// Only the small model's file is there, and another model is the active one. Members in the
// pages' order; no address, file name or layout.
TEST_F(LlmCommandsTest, AvailableModelsAsThePagesGetThem) {
  download("qwen3-0.6b");
  // A partial file under the temporary name does not count, so qwen3-8b is expected with
  // "downloaded":false.
  write(models::downloading_sibling(model_file("qwen3-8b")), "part");
  set_active("gemma-4-e4b");
  auto list = get_available_llms(st_);
  ASSERT_TRUE(list) << list.error();
  // Some pieces use the delimiter j because their text contains a parenthesis followed by a quote,
  // as in "(Low)", which would end a plain raw string early. The active model has no file here:
  // "active" and "downloaded" are independent.
  EXPECT_EQ(*json::command_result(*list),
            R"([{"id":"qwen3-4b","name":"Qwen3 4B Instruct","description":"General purpose assistant. Good for )"
            R"(reasoning, coding, and chat.","size_mb":2900,"block_count":40,"downloaded":false,"active":false,)"
            R"("tags":["general","chat","reasoning"]},)"
            R"j({"id":"qwen3-0.6b","name":"Qwen3 0.6B Instruct (Low)","description":"Lightweight, fast model for )j"
            R"(low-power mode. Quick summaries on any hardware.","size_mb":397,"block_count":28,"downloaded":true,)"
            R"("active":false,"tags":["general","light","summarization"]},)"
            R"j({"id":"qwen3-8b","name":"Qwen3 8B Instruct (Ultra)","description":"Large, high-quality model for )j"
            R"(ultra mode. Best summarization and reasoning.","size_mb":5030,"block_count":36,"downloaded":false,)"
            R"("active":false,"tags":["general","maximum","reasoning"]},)"
            R"({"id":"lfm2-2.6b-transcript","name":"LFM2 2.6B Transcript","description":"Specialized for transcript )"
            R"(processing and summarization.","size_mb":1800,"block_count":28,"downloaded":false,"active":false,)"
            R"("tags":["transcription","summarization"]},)"
            R"({"id":"translategemma-4b-it-q4","name":"TranslateGemma","description":"Google's specialized )"
            R"(translation model. High quality, supports many languages.","size_mb":2600,"block_count":32,)"
            R"("downloaded":false,"active":false,"tags":["translation"]},)"
            R"j({"id":"gemma-4-e2b","name":"Gemma 4 E2B Instruct (Light)","description":"Google Gemma 4, )j"
            R"(lightweight. Fast summaries on modest hardware.","size_mb":2962,"block_count":35,"downloaded":false,)"
            R"("active":false,"tags":["general","chat","light"]},)"
            R"({"id":"gemma-4-e4b","name":"Gemma 4 E4B Instruct","description":"Google Gemma 4, balanced. Strong )"
            R"(general reasoning and summarization.","size_mb":4746,"block_count":35,"downloaded":false,)"
            R"("active":true,"tags":["general","chat","reasoning"]}])");

  // Neither an empty id (no default is applied here) nor an unknown one marks an entry.
  for (const char* stored : {"", "gemma-4-12b", "Qwen3-4B"}) {
    set_active(stored);
    const auto listed = get_available_llms(st_);
    for (const auto& m : *listed) EXPECT_FALSE(m.active) << stored << " " << m.id;
  }
  poison(st_.prefs.models);
  EXPECT_EQ(get_available_llms(st_).error(), "Internal state lock poisoned: prefs.models");
}

TEST_F(LlmCommandsTest, StatusResolvesTheActiveModelAndNeverFails) {
  struct Case {
    const char* stored;
    const char* file_of;  // the one model file present, or nullptr
    const char* status;
  };
  // An empty stored id stands for qwen3-4b, so that model's file makes it "ready" while the file
  // of qwen3-0.6b does not. An id that is stored but unknown, or differs only in case, gets no
  // such default: it is "missing" even with the file of qwen3-4b present.
  const Case cases[] = {
      {"", nullptr, "missing"},          {"", "qwen3-4b", "ready"},
      {"", "qwen3-0.6b", "missing"},     {"qwen3-0.6b", "qwen3-0.6b", "ready"},
      {"gemma-4-12b", "qwen3-4b", "missing"}, {"Qwen3-4B", "qwen3-4b", "missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stored) + " / " + (c.file_of ? c.file_of : "no file"));
    // Clears the previous row's file, which could otherwise make this one "ready".
    fs::remove_all(llm::llm_models_dir(st_.data_root));
    if (c.file_of) download(c.file_of);
    set_active(c.stored);
    EXPECT_EQ(get_llm_model_status(st_), c.status);
  }
  // Unlike the listing, the status has no error to return, so a poisoned lock is reported as
  // "missing".
  poison(st_.prefs.models);
  EXPECT_EQ(get_llm_model_status(st_), "missing");
}

TEST_F(LlmCommandsTest, UsageInfoOfEveryModel) {
  // Two folders run a shortcut (one named, one not, whatever their state); one does not.
  write(st_.data_root / "watchers.json",
        R"([{"id":"w1","name":"Inbox","path":"/in","enabled":true,"modelId":"m","llmShortcutId":"sc"},)"
        R"({"id":"w2","path":"/b","enabled":false,"modelId":"m","llmShortcutId":""},)"
        R"({"id":"w3","name":"Plain","path":"/c","enabled":true,"modelId":"m"}])");
  automation::AutomationStore store(st_.data_root);
  set_active("lfm2-2.6b-transcript");
  // What counts is that llmShortcutId is present: w2 has an empty one and is disabled, yet is
  // listed, under a name made from its id because it has none. The same two are expected for each
  // model asked about.
  const std::vector<std::string> watchers = {"Inbox", "Watcher (w2)"};
  const std::pair<const char*, std::vector<std::string>> expected[] = {
      {"qwen3-4b", {"AI Chat", "AI Reasoning"}},
      {"qwen3-0.6b", {"AI Chat", "Summarize"}},
      {"qwen3-8b", {"AI Chat", "AI Reasoning"}},
      {"lfm2-2.6b-transcript", {"Transcription Processing", "Summarize"}},
      {"translategemma-4b-it-q4", {"Translate"}},
      {"gemma-4-e2b", {"AI Chat"}},
      {"gemma-4-e4b", {"AI Chat", "AI Reasoning"}},
  };
  for (const auto& [id, tasks] : expected) {
    SCOPED_TRACE(id);
    auto info = get_llm_usage_info(st_, store, id);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->model_id, id);
    EXPECT_EQ(info->model_name, llm::find_llm_model(id)->name);
    EXPECT_EQ(info->is_active, std::string(id) == "lfm2-2.6b-transcript");
    EXPECT_EQ(info->affected_tasks, tasks);
    EXPECT_EQ(info->affected_watchers, watchers);
  }
  EXPECT_EQ(*json::command_result(*get_llm_usage_info(st_, store, "translategemma-4b-it-q4")),
            R"({"model_id":"translategemma-4b-it-q4","model_name":"TranslateGemma","is_active":false,)"
            R"j("affected_tasks":["Translate"],"affected_watchers":["Inbox","Watcher (w2)"]})j");

  for (const char* unknown : {"Qwen3-4B", "gemma-4-12b", ""}) {
    EXPECT_EQ(get_llm_usage_info(st_, store, unknown).error(), std::string("Unknown model ID: ") + unknown);
  }
  // An empty stored id makes no model active; no watchers file, no watchers.
  set_active("");
  // The store object stays the same, so the empty list that follows shows that it does not hold on
  // to watchers it read earlier.
  fs::remove(st_.data_root / "watchers.json");
  auto info = get_llm_usage_info(st_, store, "qwen3-4b");
  EXPECT_FALSE(info->is_active);
  EXPECT_TRUE(info->affected_watchers.empty());
}

// The cancel aborts the task and removes the download's temporary file. The model's own path
// holds only a file that landed whole before the cancel came: that one stays, and the pages
// hear that it is ready rather than that it was cancelled.
TEST_F(LlmCommandsTest, CancelAbortsTheDownloadAndKeepsOnlyALandedFile) {
  struct Case {
    bool landed;
    const char* status;
  };
  for (const Case c : {Case{false, "\"cancelled\""}, Case{true, "\"ready\""}}) {
    SCOPED_TRACE(c.landed);
    log_.sink().clear();
    testing::RecordingEventSink events;
    // Sleeps far longer than the 10 s waited below, so the task can end in time only by being
    // aborted.
    auto download = core::spawn([]() -> core::Task<void> { co_await core::sleep_for(60s); });
    *core::lock_or_recover(st_.download_abort_handle) = app_state::AbortHandle(download);
    const fs::path final_path = model_file("qwen3-0.6b");
    const fs::path partial = models::downloading_sibling(final_path);
    write(partial, "half");
    if (c.landed) write(final_path, "whole");
    *core::lock_or_recover(st_.download_path) = final_path;

    ASSERT_TRUE(cancel_llm_download(st_, &events));
    auto ended = download.wait_for(10s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(download.status(), core::TaskStatus::Cancelled);
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_EQ(fs::exists(final_path), c.landed);
    EXPECT_FALSE(*core::lock_or_recover(st_.download_abort_handle));
    EXPECT_FALSE(*core::lock_or_recover(st_.download_path));
    // The order matters: the task is aborted before its file is removed, so that it cannot go on
    // writing. The cleanup line names the final path, although the file removed is the temporary
    // one.
    EXPECT_EQ(messages(), (std::vector<std::string>{
                              "[LLM] Cancelling LLM download...",
                              "[LLM] Download task aborted",
                              "[LLM] Cleaning up partial download: \"" + final_path.string() + "\"",
                              "[LLM] Removed temp file: \"" + partial.string() + "\"",
                              "[LLM] Download cancelled successfully",
                          }));
    ASSERT_EQ(events.events().size(), 1U);
    EXPECT_EQ(events.events()[0].event, "llm-status");
    // The payload is JSON text, so the quotes belong to the expected string.
    EXPECT_EQ(events.events()[0].payload, c.status);
    EXPECT_FALSE(events.events()[0].label);
    std::error_code ignored;
    fs::remove(final_path, ignored);
  }
}

TEST_F(LlmCommandsTest, CancelWithNothingRunningOrFilesThatStay) {
  testing::RecordingEventSink events;
  events.set_failing(true);  // a failed emission changes nothing
  ASSERT_TRUE(cancel_llm_download(st_, &events));
  // With both slots empty the abort and cleanup lines are left out, but the event is still sent.
  EXPECT_EQ(messages(), (std::vector<std::string>{"[LLM] Cancelling LLM download...", "[LLM] Download cancelled successfully"}));
  EXPECT_EQ(events.named("llm-status").size(), 1U);

  // A partial "file" that cannot be removed is logged; the command still succeeds.
  log_.sink().clear();
  const fs::path final_path = model_file("qwen3-4b");
  // Makes a directory with a file in it at the temporary path. A plain remove refuses a directory
  // that is not empty, which gives a failure without touching permissions.
  write(models::downloading_sibling(final_path) / "inside");
  *core::lock_or_recover(st_.download_path) = final_path;
  ASSERT_TRUE(cancel_llm_download(st_, nullptr));
  const auto failed = log_.matching("[LLM] Warning: Failed to remove temp file: ");
  ASSERT_EQ(failed.size(), 1U);
  // Logged at Error level, although the text says "Warning".
  EXPECT_EQ(failed[0].level, core::LogLevel::Error);
  EXPECT_EQ(failed[0].message, "[LLM] Warning: Failed to remove temp file: Directory not empty");
  EXPECT_EQ(messages().back(), "[LLM] Download cancelled successfully");
  // The slot is cleared even though the file stayed.
  EXPECT_FALSE(*core::lock_or_recover(st_.download_path));
}

TEST_F(LlmCommandsTest, CancelWithAPoisonedSlot) {
  auto download = core::spawn([]() -> core::Task<void> { co_await core::sleep_for(60s); });
  *core::lock_or_recover(st_.download_abort_handle) = app_state::AbortHandle(download);
  // The handle's slot is intact and only the path's is poisoned, so the command aborts the task
  // first and fails afterwards, before any event is sent.
  poison(st_.download_path);
  testing::RecordingEventSink events;
  EXPECT_EQ(cancel_llm_download(st_, &events).error(), "Internal state lock poisoned: llm_download_path");
  ASSERT_TRUE(download.wait_for(10s)) << "the abort stays done";
  EXPECT_TRUE(events.events().empty());

  // Both slots are poisoned now and the error names the handle's, which shows that it is locked
  // first.
  poison(st_.download_abort_handle);
  EXPECT_EQ(cancel_llm_download(st_, &events).error(), "Internal state lock poisoned: llm_download_abort_handle");
}

TEST_F(LlmCommandsTest, SelectMakesADownloadedModelActiveAndUnloadsTheEngine) {
  EXPECT_EQ(select_llm_model(st_, "Qwen3-0.6B").error(), "Unknown model ID: Qwen3-0.6B");
  EXPECT_EQ(select_llm_model(st_, "qwen3-0.6b").error(), "Model is not downloaded yet.");
  // A refused choice changes nothing: no active id and no settings file.
  EXPECT_EQ(active(), "");
  EXPECT_FALSE(fs::exists(state::settings_path()));

  download("qwen3-0.6b");
  // The model already loaded is let go all the same.
  const auto engine = load_engine("qwen3-0.6b");
  ASSERT_TRUE(select_llm_model(st_, "qwen3-0.6b"));
  EXPECT_EQ(active(), "qwen3-0.6b");
  EXPECT_EQ(core::lock_or_recover(st_.prefs.models)->llm_model_path, model_file("qwen3-0.6b").string());
  EXPECT_TRUE(engine_empty());
  EXPECT_TRUE(engine.expired());
  const std::string saved = testing::read_file(state::settings_path());
  EXPECT_NE(saved.find("\"active_llm_model_id\": \"qwen3-0.6b\""), std::string::npos) << saved;
  EXPECT_TRUE(messages().empty()) << "select writes no log line";

  // A save that fails is no failure of the choice.
  fs::remove(state::settings_path());
  // A directory that is not empty at the settings path makes the save fail, while the new id must
  // still take effect in memory.
  fs::create_directories(state::settings_path() / "x");
  download("qwen3-8b");
  EXPECT_TRUE(select_llm_model(st_, "qwen3-8b"));
  EXPECT_EQ(active(), "qwen3-8b");

  // A poisoned engine slot: the new choice stays in memory, and is not saved.
  fs::remove_all(state::settings_path());
  // Fixes the order of select: the id is set, the engine is unloaded, then the settings are saved.
  // Failing at the second step leaves qwen3-0.6b active in place of qwen3-8b and no file written.
  poison(st_.engine.engine);
  EXPECT_EQ(select_llm_model(st_, "qwen3-0.6b").error(), "Internal state lock poisoned: llm_engine");
  EXPECT_EQ(active(), "qwen3-0.6b");
  EXPECT_FALSE(fs::exists(state::settings_path()));
}

TEST_F(LlmCommandsTest, DeleteRemovesTheFileAndUnloadsOnlyTheStoredActiveModel) {
  EXPECT_EQ(delete_llm_model(st_, "nope").error(), "Unknown model ID: nope");
  set_active("qwen3-8b");
  // With no file to delete, the command must return before it touches the engine or the active id.
  const auto engine = load_engine("qwen3-8b");
  EXPECT_EQ(delete_llm_model(st_, "qwen3-8b").error(), "Model Qwen3 8B Instruct (Ultra) is not downloaded");
  EXPECT_EQ(active(), "qwen3-8b");
  EXPECT_FALSE(engine.expired());

  // The default model in use only as the default: the engine stays.
  download("qwen3-4b");
  // The unload compares the id with the stored one, not with the default that an empty id stands
  // for. Deleting qwen3-4b here removes its file and leaves the engine loaded.
  set_active("");
  const auto default_engine = load_engine("qwen3-4b");
  ASSERT_TRUE(delete_llm_model(st_, "qwen3-4b"));
  EXPECT_FALSE(fs::exists(model_file("qwen3-4b")));
  EXPECT_FALSE(default_engine.expired());

  // The stored active model: unloaded and cleared first, its path with it, and the cleared
  // choice saved at once, so that a restart does not find the deleted model in use.
  log_.sink().clear();
  download("qwen3-8b");
  set_active("qwen3-8b");
  // Filled in by hand because set_active sets only the id. Without it the check for a cleared path
  // would hold from the start.
  core::lock_or_recover(st_.prefs.models)->llm_model_path = model_file("qwen3-8b").string();
  ASSERT_TRUE(delete_llm_model(st_, "qwen3-8b"));
  EXPECT_TRUE(engine_empty());
  EXPECT_EQ(active(), "");
  EXPECT_EQ(core::lock_or_recover(st_.prefs.models)->llm_model_path, "");
  EXPECT_FALSE(fs::exists(model_file("qwen3-8b")));
  const std::string saved = testing::read_file(state::settings_path());
  EXPECT_NE(saved.find("\"active_llm_model_id\": \"\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"llm_model_path\": \"\""), std::string::npos) << saved;
  EXPECT_EQ(messages(), (std::vector<std::string>{
                            "[LLM] delete_llm_model called for id: qwen3-8b",
                            "[LLM] Model is active, unloading engine first...",
                            "[LLM] Deleting model file: " + model_file("qwen3-8b").string(),
                            "[LLM] Model Qwen3 8B Instruct (Ultra) deleted successfully",
                        }));

  // A file that cannot be deleted: the unload and the cleared id stay done.
  write(model_file("gemma-4-e2b") / "inside");
  set_active("gemma-4-e2b");
  load_engine("gemma-4-e2b");
  EXPECT_EQ(delete_llm_model(st_, "gemma-4-e2b").error(), "Failed to delete model file: Directory not empty");
  EXPECT_TRUE(engine_empty());
  EXPECT_EQ(active(), "");
}

// What the model-file download is given for an id: the entry's address and its file.
TEST_F(LlmCommandsTest, TheDownloadLooksModelsUpInTheCatalogue) {
  // The lookup is built once from the data root and then called with ids, as the download does.
  const auto lookup = llm_file_lookup(st_.data_root);
  const auto file = lookup("lfm2-2.6b-transcript");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->id, "lfm2-2.6b-transcript");
  EXPECT_EQ(file->name, "LFM2 2.6B Transcript");
  EXPECT_EQ(file->url, llm::find_llm_model("lfm2-2.6b-transcript")->download_url);
  EXPECT_EQ(file->path, st_.data_root / "models" / "llm" / "LFM2-2.6B-Transcript-Q4_K_M.gguf");
  // No exact size: the catalogue's 1800 MB and half again bound the body.
  EXPECT_EQ(file->size, std::nullopt);
  // 1800 MB counted as 1,800,000,000 bytes, plus half of that, 900,000,000, gives 2,700,000,000.
  EXPECT_EQ(file->size_limit, std::optional<std::uint64_t>(2'700'000'000));
  EXPECT_FALSE(lookup("LFM2-2.6B-Transcript"));
}

TEST_F(LlmCommandsTest, AbortRaisesTheFlagOnly) {
  abort_llm_inference(st_);
  // Read through app_ although the command was given st_: both must share one flag, or a stop
  // request would not reach code that watches the other.
  EXPECT_TRUE(app_->llm_abort_requested->load());
  EXPECT_EQ(messages(), std::vector<std::string>{"[LLM] Inference aborted - user requested stop"});
}

}  // namespace
}  // namespace kelvra::commands
