// The transcript view's AI panel through the dispatcher: a saved prompt answered by a cloud
// provider (the cloud tests' stub server as a custom host), and a question of the user's own
// answered by the real llama.cpp engine on a tiny random model, stopped while it streams.

#include "pages_fixture.hpp"

#include "cloud_stub_server.hpp"
#include "llm/llm_catalogue.hpp"
#include "support/tiny_gguf.hpp"

namespace kelvra::pages_test {
namespace {

// A meeting of two turns; its history id.
std::string add_ai_meeting() {
  const fs::path dir = kelvra::paths::app_paths().recordings_dir;
  fs::create_directories(dir);
  const auto write = [&](const std::string& name, const std::string& text) { std::ofstream(dir / name) << text; };
  // The audio file holds only a word of text; these tests read the turns from the JSON and do not
  // need sound.
  write("planning.ogg", "opus");
  write("planning.diarized.json", R"({
    "audio_file": "planning.ogg", "duration_sec": 40.0,
    "speakers": [{"id": 0, "total_speaking_time_sec": 20.0}, {"id": 1, "total_speaking_time_sec": 15.0}],
    "turns": [{"speaker": 0, "start_time": 1.0, "end_time": 20.0, "text": "We move the launch to May."},
              {"speaker": 1, "start_time": 21.0, "end_time": 36.0, "text": "I will tell the customers."}]})");
  kelvra::records::HistoryItem item;
  item.id = "meeting-planning";
  item.timestamp = "2025-04-01T09:00:00Z";
  item.text = "We move the launch to May.";
  item.preview = item.text;
  item.type = "meeting";
  item.audio_paths = std::vector<std::string>{(dir / "planning.ogg").string()};
  item.artifact_paths = std::vector<std::string>{(dir / "planning.diarized.json").string()};
  // EXPECT and not ASSERT, because an ASSERT cannot be used in a function that returns a value.
  EXPECT_TRUE(kelvra::state::history_add_item(*g_state->history_store->acquire(), item));
  return item.id;
}

// Opens the meeting as a user does, from its history entry. The wait for two turns, the number
// add_ai_meeting writes, makes sure the transcript is loaded before the AI panel is used.
void open_transcript(const std::string& id) {
  open_main();
  run("document.querySelector('.history-item[data-id=\"" + id + "\"] [data-action=open]').click();");
  ASSERT_TRUE(yields("main", "document.body.dataset.view", "\"transcript\""));
  ASSERT_TRUE(yields("main", "document.querySelectorAll('.turn').length", "2"));
}

// A script expression, not a value: it is evaluated in the page each time. Results come back as
// JSON text, which is why the expected strings carry their own quotes.
const std::string kAnswer = "document.querySelector('[data-ai=answer]').textContent";
const std::string kStatus = "document.querySelector('[data-ai=status]').textContent";

TEST(PagesAi, SavedPromptIsAnsweredByTheCloudAsItStreams) {
  set_first_run_completed(true);
  kelvra::testing::CloudStubServer stub;
  const std::string stream =
      "data: {\"choices\":[{\"delta\":{\"content\":\"<think>plan</think>Launch \"}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"moves to May.\"}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"\"},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n";
  // The cut falls exactly where the second event begins, so the first piece is one complete event
  // and the page can show it alone.
  const std::size_t second = stream.find("data: {\"choices\":[{\"delta\":{\"content\":\"moves");
  // Atomic because the test thread sets it while the stub is waiting on it in another thread.
  std::atomic<bool> release{false};
  kelvra::testing::StubAnswer answer;
  answer.pieces = {stream.substr(0, second), stream.substr(second)};
  // The second piece waits until the page has shown the first.
  answer.before_piece = [&](std::size_t) {
    // At most 300 waits of 50 ms, 15 s in all, so a failed check cannot leave the stub waiting for
    // good.
    for (int i = 0; i < 300 && !release; ++i) std::this_thread::sleep_for(50ms);
  };
  stub.answer(answer);
  {
    // The block ends the lock on the settings before the page is used, since the commands behind
    // the page need the same settings.
    auto general = kelvra::core::lock_or_recover(g_state->prefs_general);
    general->performance_profile = "cloud";
    general->cloud_provider = "custom";
    general->cloud_hostname = stub.base_url();
    general->cloud_api_key = "sk-page-test";
    general->cloud_model_id = "page-model";
    general->custom_prompts = {{"decisions", "Decisions", "List the decisions in:\n{{text}}"}};
  }
  const std::string id = add_ai_meeting();
  open_transcript(id);

  // One entry for a question of one's own and one for the saved prompt.
  ASSERT_TRUE(yields("main", "document.querySelectorAll('[data-ai=prompt] option').length", "2"));
  // Setting a value from script fires no change event, so it is sent by hand; without it the page
  // would not learn of the choice.
  run("const s = document.querySelector('[data-ai=prompt]'); s.value = 'decisions';"
      "s.dispatchEvent(new Event('change')); document.querySelector('[data-action=ai-run]').click();");
  // The raw piece shows while the answer streams; the whole answer replaces it, cleaned.
  EXPECT_TRUE(yields("main", kAnswer, "\"<think>plan</think>Launch \""));
  // With a saved prompt chosen there is no question to type, so the field is hidden.
  EXPECT_TRUE(yields("main", "document.querySelector('[data-ai=question]').hidden", "true"));
  release = true;
  EXPECT_TRUE(yields("main", kAnswer, "\"Launch moves to May.\""));
  EXPECT_TRUE(yields("main", kStatus, "\"Done.\""));
  EXPECT_TRUE(yields("main", "document.querySelector('[data-action=ai-run]').disabled", "false"));
  screenshot("transcript-ai-cloud");

  const auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto body = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(body["model"], "page-model");
  // The API key must not end up in the JSON sent as the request body.
  EXPECT_EQ(body.dump().find("sk-page-test"), std::string::npos);
  // The {{text}} mark was replaced by the turns, one line each with the speaker in front. The line
  // breaks are searched for as backslash and n because this is the raw JSON body.
  EXPECT_NE(requests[0].body.find("List the decisions in:\\nSPEAKER_0: We move the launch to May.\\nSPEAKER_1: I will "
                                  "tell the customers."),
            std::string::npos)
      << requests[0].body;

  // A provider error shows as the core words it.
  kelvra::testing::StubAnswer refusal;
  // The status, the reason and the body all return in the message: 503, "Service Unavailable" and
  // "down". The prompt is still selected, so a click on run is enough.
  refusal.status = 503;
  refusal.reason = "Service Unavailable";
  refusal.content_type = "text/plain";
  refusal.pieces = {"down"};
  stub.answer(refusal);
  run("document.querySelector('[data-action=ai-run]').click();");
  EXPECT_TRUE(yields("main", kStatus, "\"Cloud API error (503 Service Unavailable): down\""));
  // g_state outlives the test, so the profile is switched off and the meeting removed, or they
  // would carry over into the next one.
  kelvra::core::lock_or_recover(g_state->prefs_general)->performance_profile = "off";
  ASSERT_TRUE(commands::delete_history_item(*g_state->history_store, id));
}

// A prompt saved without "{{text}}" still reads the transcript, given after it; and Stop ends
// the provider's stream at once instead of waiting for its end.
TEST(PagesAi, SavedPromptWithoutPlaceholderReadsTheTranscriptAndStopEndsTheStream) {
  set_first_run_completed(true);
  kelvra::testing::CloudStubServer stub;
  std::atomic<bool> release{false};
  kelvra::testing::StubAnswer answer;
  answer.pieces = {"data: {\"choices\":[{\"delta\":{\"content\":\"Two decisions \"}}]}\n\n",
                   "data: {\"choices\":[{\"delta\":{\"content\":\"late\"},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n"};
  // The provider holds the stream open for 30 s after its first piece, unless released.
  answer.before_piece = [&](std::size_t) {
    // 600 waits of 50 ms make the 30 s. That is far beyond the 5 s allowed below, so a Stop that
    // waited for the stream to end would be noticed.
    for (int i = 0; i < 600 && !release; ++i) std::this_thread::sleep_for(50ms);
  };
  stub.answer(answer);
  {
    auto general = kelvra::core::lock_or_recover(g_state->prefs_general);
    general->performance_profile = "cloud";
    general->cloud_provider = "custom";
    general->cloud_hostname = stub.base_url();
    general->cloud_api_key = "sk-page-test";
    general->cloud_model_id = "page-model";
    general->custom_prompts = {{"decisions", "Decisions", "List the decisions."}};
  }
  const std::string id = add_ai_meeting();
  open_transcript(id);
  ASSERT_TRUE(yields("main", "document.querySelectorAll('[data-ai=prompt] option').length", "2"));
  run("const s = document.querySelector('[data-ai=prompt]'); s.value = 'decisions';"
      "s.dispatchEvent(new Event('change')); document.querySelector('[data-action=ai-run]').click();");
  ASSERT_TRUE(yields("main", kAnswer, "\"Two decisions \""));
  ASSERT_EQ(stub.requests().size(), 1u);
  // Without the placeholder the transcript follows the prompt after one blank line, in the same
  // speaker form.
  EXPECT_NE(stub.requests()[0].body.find("List the decisions.\\n\\nSPEAKER_0: We move the launch to May.\\nSPEAKER_1: I "
                                         "will tell the customers."),
            std::string::npos)
      << stub.requests()[0].body;

  const auto stopped_at = std::chrono::steady_clock::now();
  run("document.querySelector('[data-action=ai-stop]').click();");
  // The wait may last 10 s, longer than the 5 s limit, so a Stop that is merely slow still gets
  // measured and fails with its own message.
  EXPECT_TRUE(yields("main", kStatus, "\"Stopped.\"", 10s));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped_at);
  // Lets the stub leave its waiting loop now instead of holding on for the rest of the 30 s.
  release = true;
  std::printf("Stop to the end of the provider's stream: %lld ms\n", static_cast<long long>(took.count()));
  EXPECT_LT(took, 5s) << "the stream was read to its end";
  EXPECT_TRUE(yields("main", "document.querySelector('[data-action=ai-run]').disabled", "false"));
  // Stopping keeps the text that had already arrived; "late" must not be added to it.
  EXPECT_EQ(eval("main", kAnswer), "\"Two decisions \"");

  kelvra::core::lock_or_recover(g_state->prefs_general)->performance_profile = "off";
  ASSERT_TRUE(commands::delete_history_item(*g_state->history_store, id));
}

TEST(PagesAi, OwnQuestionStreamsFromTheLocalModelAndStops) {
  set_first_run_completed(true);
  const auto model = kelvra::llm::find_llm_model("qwen3-0.6b");
  ASSERT_TRUE(model);
  // The tiny model is written to the path where the catalogue entry expects its file, so the app
  // loads it as if it were the real download.
  const fs::path file = kelvra::llm::llm_model_path(*model, kelvra::paths::app_data_dir());
  fs::create_directories(file.parent_path());
  std::string error;
  ASSERT_TRUE(kelvra::testing::write_tiny_llama_gguf(file, 11, error)) << error;
  // With the cloud profile off and a local model active, the question goes to the engine in this
  // process.
  kelvra::core::lock_or_recover(g_state->prefs_general)->performance_profile = "off";
  kelvra::core::lock_or_recover(g_state->prefs_models)->active_llm_model_id = "qwen3-0.6b";
  const std::string id = add_ai_meeting();
  open_transcript(id);

  // Asking without a question says what is missing.
  run("document.querySelector('[data-action=ai-run]').click();");
  EXPECT_TRUE(yields("main", kStatus, "\"Type a question, or choose one of your prompts.\""));

  // No prompt is selected in this test, so the panel takes the typed question.
  run("document.querySelector('[data-ai=question]').value = 'Who tells the customers?';"
      "document.querySelector('[data-action=ai-run]').click();");
  // Random weights write random text: the answer grows while it streams.
  ASSERT_TRUE(yields("main", kAnswer + ".length > 20", "true", 60s));
  // The model must still be writing at this point, or the click on Stop below would have nothing
  // to stop.
  EXPECT_TRUE(yields("main", kStatus, "\"Writing the answer…\""));
  EXPECT_TRUE(yields("main", "document.querySelector('[data-action=ai-stop]').disabled", "false"));
  run("document.querySelector('[data-action=ai-stop]').click();");
  ASSERT_TRUE(yields("main", kStatus, "\"Stopped.\"", 30s));
  EXPECT_TRUE(yields("main", "document.querySelector('[data-action=ai-run]').disabled", "false"));
  // The text is taken after the status says "Stopped." and compared again half a second later, so
  // a piece sent late by the engine would show up as a difference.
  const std::string shown = eval("main", kAnswer);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(eval("main", kAnswer), shown) << "nothing arrives after the stop";
  // The engine stays loaded for the next question, with the model it was loaded for.
  EXPECT_NE(*kelvra::core::lock_or_recover(g_state->llm_engine), nullptr);
  EXPECT_EQ(kelvra::core::lock_or_recover(g_state->llm_loaded_model_id)->value_or(""), "qwen3-0.6b");

  *kelvra::core::lock_or_recover(g_state->llm_engine) = nullptr;
  *kelvra::core::lock_or_recover(g_state->llm_loaded_model_id) = std::nullopt;
  // The engine and its model id were cleared just above and the meeting goes here, so that later
  // tests start without a loaded model or an extra history entry.
  ASSERT_TRUE(commands::delete_history_item(*g_state->history_store, id));
}

}  // namespace
}  // namespace kelvra::pages_test
