/*
 * Drives start_llm_inference with a scripted llama API for local answers and a stub HTTP server
 * for cloud ones, and checks the events it sends. A test sets preferences and scripts the fakes,
 * starts the command as a task, then reads the status and token events back in order from the
 * recording sink. The command runs on a copy of the state, but the engine slot and the abort flag
 * behind that copy are shared, so an engine stays loaded between runs and a stop from outside
 * reaches a running answer. Any preferences lock taken by a test has to be released before the
 * command starts.
 */
#include "commands/llm_inference.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "answering_llama_api.hpp"
#include "app_state/app_state.hpp"
#include "cloud_stub_server.hpp"
#include "core/tasks.hpp"
#include "llm/chat_prompt.hpp"
#include "llm/llm_catalogue.hpp"
#include "llm/summarize.hpp"
#include "paths/app_paths.hpp"
#include "state/persistence.hpp"
#include "support/capture_log.hpp"
#include "support/fake_credential_store.hpp"
#include "support/recording_event_sink.hpp"
#include "support/temp_data_root.hpp"

namespace kelvra::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class LlmInferenceTest : public ::testing::Test {
 protected:
  // The initialisers run in member order: root_ and log_ are already built when the data folder is
  // looked up, and the fake credential store is installed before the application state is created.
  // api_ has its own default initialiser, so it exists by the time the body hands it to st_.
  LlmInferenceTest()
      : credentials_(std::make_shared<testing::FakeCredentialStore>()),
        previous_(state::install_credential_store(credentials_)),
        app_(app_state::AppState::create()),
        st_(LlmInferenceState::of(*app_, paths::app_data_dir())) {
    st_.llama_api = api_;
    // The active model is the default one; its file only has to exist for the scripted loader.
    const fs::path file = llm::llm_model_path(*llm::find_llm_model("qwen3-4b"), st_.data_root);
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "gguf";
  }
  // The engine slot is emptied while api_ and app_ are still alive, since members are destroyed
  // only after this body. The earlier credential store is then put back, so the next test does not
  // inherit this one's fake.
  ~LlmInferenceTest() override {
    *core::lock_or_recover(st_.engine.engine) = nullptr;
    state::install_credential_store(previous_);
  }

  // Runs the command to its end and folds three outcomes into one result: no end within 30 s, a
  // task that failed, and the command's own answer or error text. State, arguments and sink are
  // captured by value because this function returns on a timeout while the task may still be
  // running.
  core::TextResult<> run(LlmInferenceArgs args) {
    auto task = core::spawn([st = st_, args = std::move(args), sink = events_]() -> core::Task<core::TextResult<>> {
      co_return co_await start_llm_inference(st, args, sink);
    });
    auto done = task.wait_for(30s);
    if (!done) return std::unexpected(std::string("the command did not end"));
    if (!*done) return std::unexpected("the task failed: " + done->error().display());
    return std::move(**done);
  }

  // The "llm-status" values in order.
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const auto& e : events_->named("llm-status")) out.push_back(nlohmann::json::parse(e.payload).get<std::string>());
    return out;
  }
  // Two payload shapes are read. A plain JSON string is taken as it is, while an object becomes
  // its id and token joined by a bar: id "aipopup-ask" with token "Hel" gives "aipopup-ask|Hel".
  // The JSON parser rejects broken UTF-8, so an event carrying half of a multi-byte character
  // would throw here.
  std::vector<std::string> tokens(const std::string& event = "llm-token") const {
    std::vector<std::string> out;
    for (const auto& e : events_->named(event)) {
      const auto payload = nlohmann::json::parse(e.payload);
      out.push_back(payload.is_string() ? payload.get<std::string>()
                                        : payload.at("id").get<std::string>() + "|" + payload.at("token").get<std::string>());
    }
    return out;
  }
  static std::string joined(const std::vector<std::string>& pieces) {
    std::string out;
    for (const auto& p : pieces) out += p;
    return out;
  }
  // Appends without looking for an existing id, so calling it twice with one id leaves both
  // entries in the order they were added.
  void add_prompt(const std::string& id, const std::string& text) {
    core::lock_or_recover(st_.prefs.general)->custom_prompts.push_back({id, "Prompt " + id, text});
  }
  // An empty string stands for no loaded model. The lock guard is a temporary that lasts to the
  // end of the expression, so the id is copied while the slot is still locked.
  std::string loaded_id() const { return core::lock_or_recover(st_.engine.loaded_model_id)->value_or(""); }

  // The order of these members matters: later ones are built from earlier ones and destroyed
  // before them. The temporary data root comes first, so it outlives the state whose paths lie
  // inside it.
  testing::TempDataRoot root_;
  testing::ScopedLogCapture log_;
  std::shared_ptr<testing::FakeCredentialStore> credentials_;
  std::shared_ptr<platform::CredentialStore> previous_;
  std::shared_ptr<app_state::AppState> app_;
  LlmInferenceState st_;
  std::shared_ptr<testing::AnsweringLlamaApi> api_ = std::make_shared<testing::AnsweringLlamaApi>();
  std::shared_ptr<testing::RecordingEventSink> events_ = std::make_shared<testing::RecordingEventSink>();
};

TEST(LlmInferenceDefaults, TemplatesSystemPromptsAndSummaries) {
  EXPECT_EQ(default_prompt_template(std::nullopt), "{{text}}");
  EXPECT_EQ(default_prompt_template("Tl;dr {{text}}"), "Tl;dr {{text}}");
  // A missing system prompt gets the default, but one given as empty stays empty. The two must not
  // be merged, or a caller could no longer ask for no system prompt at all.
  EXPECT_EQ(default_system_prompt(std::nullopt), "You are a helpful assistant.");
  EXPECT_EQ(default_system_prompt(""), "");
  // The letters "summ" in either the id or the system prompt, in upper or lower case, mark a
  // summary. So "sum" counts only through "a summit" beside it, and "su mm" does not count because
  // the space breaks the run.
  struct Case {
    const char* id;
    const char* system;
    bool summary;
  } cases[] = {
      {"summary", "", true},       {"SUMMARIZE", "", true}, {"my-Summ", "x", true},  {"", "Please Summarize it", true},
      {"sum", "a summit", true},   {"notes", "Be brief.", false}, {"su mm", "", false}, {"", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_summary_prompt(c.id, c.system), c.summary) << c.id << " / " << c.system;
}

TEST_F(LlmInferenceTest, LoadsTheEngineOnceAndStreamsTheAnswer) {
  {
    // The inner block ends the lock before run(). The command reads these preferences to choose
    // the GPU layers, so a guard still held here would leave it waiting until the 30 s limit.
    auto models = core::lock_or_recover(st_.prefs.models);
    models->llm_gpu_offload = true;
    models->llm_gpu_layers_per_model["qwen3-4b"] = 12;
  }
  // The last character takes two bytes. The test compares the joined text, so it does not fix how
  // the answer is cut into pieces, only that nothing is lost or damaged on the way.
  api_->answer = [](const std::string&) { return std::string("Hi \xC3\xA9"); };
  ASSERT_TRUE(run({"", "the transcript", std::nullopt}));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"loading_engine", "ready", "busy", "done"}));
  EXPECT_EQ(joined(tokens()), "Hi \xC3\xA9");
  // The bare transcript under the default system prompt, in the model's layout.
  ASSERT_EQ(api_->prompts().size(), 1u);
  EXPECT_EQ(api_->prompts()[0], llm::build_chat_prompt("You are a helpful assistant.", "the transcript", llm::ChatFormat::ChatML));
  // With offload on, the count saved for this model is what reaches the loader; a single entry
  // also shows that the model was loaded once.
  EXPECT_EQ(api_->load_layers, std::vector<std::int32_t>{12});
  EXPECT_EQ(loaded_id(), "qwen3-4b");
  EXPECT_TRUE(core::lock_or_recover(st_.last_activity)->has_value());

  // The second call uses the engine as it is.
  events_->clear();
  ASSERT_TRUE(run({"", "again", std::nullopt}));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"busy", "done"}));
  EXPECT_EQ(api_->load_paths.size(), 1u);
  EXPECT_FALSE(log_.matching("[LLM] Engine already loaded, using cached instance.").empty());
}

// The three runs differ in how the template is found. "notes" takes the first entry with that id
// and replaces both {{TEXT}} and {{txt}}, "missing" falls back to the bare transcript instead of
// failing, and "plain" has no placeholder to fill. The system prompt passed in is used unchanged
// each time, even when empty.
TEST_F(LlmInferenceTest, SavedPromptByIdFillsItsTemplate) {
  add_prompt("notes", "Notes for {{TEXT}} and {{txt}}:");
  add_prompt("notes", "the second of the same id is never used {{text}}");
  // Written without a placeholder: the transcript follows the prompt after a blank line.
  add_prompt("plain", "List the decisions.");
  ASSERT_TRUE(run({"notes", "T", std::string("")}));
  ASSERT_TRUE(run({"missing", "U", std::string("Sys")}));
  ASSERT_TRUE(run({"plain", "V", std::string("")}));
  const auto prompts = api_->prompts();
  ASSERT_EQ(prompts.size(), 3u);
  EXPECT_EQ(prompts[0], llm::build_chat_prompt("", "Notes for T and T:", llm::ChatFormat::ChatML));
  EXPECT_EQ(prompts[1], llm::build_chat_prompt("Sys", "U", llm::ChatFormat::ChatML));
  EXPECT_EQ(prompts[2], llm::build_chat_prompt("", "List the decisions.\n\nV", llm::ChatFormat::ChatML));
  EXPECT_FALSE(log_.matching("[LLM] Raw Template: 'Notes for {{TEXT}} and {{txt}}:'").empty());
}

TEST_F(LlmInferenceTest, AbortStopsTheStreamAndAStaleAbortIsReset) {
  // An abort left over from an earlier run does not stop this one.
  st_.abort_flag->store(true);
  api_->answer = [](const std::string&) { return std::string(200, 'x'); };
  // Counting starts at 0, so n == 5 is the sixth piece. The flag goes up before that piece is
  // delivered and stops the loop after it, which leaves six letters of the 200. The stop goes
  // through a state built afresh from app_, so it works only because both states share one flag.
  api_->before_token = [this](std::size_t n) {
    if (n == 5) abort_llm_inference(LlmState::of(*app_, st_.data_root));
  };
  ASSERT_TRUE(run({"", "the transcript", std::nullopt}));
  // The piece sampled when the flag went up still goes out; none after it.
  EXPECT_EQ(joined(tokens()), std::string(6, 'x'));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"loading_engine", "ready", "busy", "done"}));
  EXPECT_FALSE(log_.matching("[LLM] Inference aborted - user requested stop").empty());
}

TEST_F(LlmInferenceTest, LongSummaryGoesThroughTheChunkedSummarisation) {
  add_prompt("summary", "Summarize: {{text}}");
  std::string transcript;
  // Each word is "w" and a five-digit number, from w10000 to w12999. With the spaces between them
  // that is 3000 * 6 + 2999 = 20999 characters, enough to overflow the 4096-token context.
  for (int i = 0; i < 3000; ++i) transcript += (i ? " w" : "w") + std::to_string(10000 + i);
  // The fake tells the two stages apart by the system prompt: a request about one part carries
  // kPartSystemPrompt and gets "part", and the closing request gets "the summary". The streamed
  // text is then exactly "the summary", so the partial answers are not sent as tokens.
  api_->answer = [](const std::string& prompt) {
    return std::string(prompt.find(llm::kPartSystemPrompt) != std::string::npos ? "part" : "the summary");
  };
  ASSERT_TRUE(run({"summary", transcript, std::nullopt}));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"loading_engine", "ready", "busy", "done"}));
  EXPECT_EQ(joined(tokens()), "the summary");
  EXPECT_GT(api_->prompts().size(), 2u);
  // The last prompt is the saved template filled with the partial answers, separated by blank
  // lines. Three of them in a row mean that the transcript was cut into at least three parts.
  EXPECT_NE(api_->prompts().back().find("Summarize: part\n\npart\n\npart"), std::string::npos);
  EXPECT_FALSE(log_.matching("[LLM] Transcript exceeds context (4096 ctx) — using map-reduce summarization").empty());

  // The same text under a prompt that is no summary goes to the generation, which refuses it.
  events_->clear();
  // The engine is still loaded from the first run, so "busy" is the only status. This refusal is
  // returned to the caller without an "error: " event, unlike a failed load.
  auto refused = run({"", transcript, std::nullopt});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("Inference error: Prompt too long: ", 0), 0u) << refused.error();
  EXPECT_EQ(statuses(), std::vector<std::string>{"busy"});
}

TEST_F(LlmInferenceTest, FailuresAndTheirEvents) {
  api_->load_failure_all = "bad file";
  auto failed = run({"", "t", std::nullopt});
  ASSERT_FALSE(failed);
  const std::string path = llm::llm_model_path(*llm::find_llm_model("qwen3-4b"), st_.data_root).string();
  EXPECT_EQ(failed.error(), "Failed to load LLM engine: Failed to load model from " + path + ": bad file");
  EXPECT_EQ(statuses(), (std::vector<std::string>{"loading_engine", "error: " + failed.error()}));
  EXPECT_EQ(*core::lock_or_recover(st_.engine.engine), nullptr);

  // No model file: no event at all.
  events_->clear();
  // The constructor creates a file for qwen3-4b only, so this model is in the catalogue but not on
  // disk. The file is checked before "loading_engine" is sent, hence the empty event list.
  core::lock_or_recover(st_.prefs.models)->active_llm_model_id = "qwen3-8b";
  auto missing = run({"", "t", std::nullopt});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Model error: Model file not found for " + llm::find_llm_model("qwen3-8b")->name);
  EXPECT_TRUE(events_->events().empty());
}

// The cloud path for each provider against the stub: the filled prompt is sent, the pieces
// arrive as "job-llm-token" with the popup's id, then the whole answer as one "llm-token".
TEST_F(LlmInferenceTest, CloudStreamsEachProvider) {
  struct Case {
    const char* provider;
    std::string stream;
    const char* path;
  };
  const Case cases[] = {
      {"openai",
       "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\ndata: {\"choices\":[{\"delta\":{\"content\":\"lo\"},"
       "\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n",
       "/v1/chat/completions"},
      {"custom",
       "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\ndata: {\"choices\":[{\"delta\":{\"content\":\"lo\"},"
       "\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n",
       "/v1/chat/completions"},
      {"anthropic",
       "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":"
       "\"Hel\"}}\n\ndata: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"lo\"}}\n\n"
       "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n",
       "/v1/messages"},
      {"gemini",
       "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"Hel\"}]}}]}\n\ndata: {\"candidates\":[{\"content\":"
       "{\"parts\":[{\"text\":\"lo\"}]},\"finishReason\":\"STOP\"}]}\n\n",
       "/v1beta/models/the-model:streamGenerateContent"},
  };
  add_prompt("ask", "Question about {{text}}");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    // Each provider gets its own stub, so the request count below covers this round alone. The
    // endpoints have to be set again each time because they hold the address of the current stub.
    testing::CloudStubServer stub;
    testing::StubAnswer answer;
    // The cut after 20 bytes falls inside an event. For openai the first piece is data:
    // {"choices":[{" and the rest begins with delta, so the reader has to keep an unfinished line
    // until more bytes arrive.
    answer.pieces = {c.stream.substr(0, 20), c.stream.substr(20)};
    stub.answer(answer);
    st_.cloud_endpoints = {stub.base_url(), stub.base_url(), stub.base_url(), 10s};
    {
      auto general = core::lock_or_recover(st_.prefs.general);
      general->performance_profile = "cloud";
      general->cloud_provider = c.provider;
      general->cloud_api_key = "sk-test";
      general->cloud_model_id = "the-model";
      // The two trailing slashes have to be dropped before the path is added; otherwise the custom
      // provider's request target would not begin with /v1/chat/completions.
      general->cloud_hostname = stub.base_url() + "//";
    }
    events_->clear();
    auto done = run({"ask", "the meeting", std::string("Be brief.")});
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(statuses(), (std::vector<std::string>{"busy", "done"}));
    EXPECT_EQ(tokens("job-llm-token"), (std::vector<std::string>{"aipopup-ask|Hel", "aipopup-ask|lo"}));
    EXPECT_EQ(tokens(), std::vector<std::string>{"Hello"});
    ASSERT_EQ(stub.requests().size(), 1u);
    EXPECT_EQ(stub.requests()[0].target.rfind(c.path, 0), 0u) << stub.requests()[0].target;
    EXPECT_NE(stub.requests()[0].body.find("Question about the meeting"), std::string::npos);
    EXPECT_NE(stub.requests()[0].body.find("Be brief."), std::string::npos);
  }
  // Neither the local engine nor the activity time is touched.
  EXPECT_TRUE(api_->prompts().empty());
  EXPECT_FALSE(core::lock_or_recover(st_.last_activity)->has_value());
}

// Stop while the provider holds its stream open: the request is aborted, not read to its end,
// and the command ends as a stopped local answer does.
TEST_F(LlmInferenceTest, CloudStreamEndsOnStop) {
  testing::CloudStubServer stub;
  std::atomic<bool> release{false};
  testing::StubAnswer answer;
  answer.pieces = {"data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n", "data: [DONE]\n\n"};
  answer.before_piece = [&](std::size_t) {
    // Holds a piece back until release is set, for at most 600 * 50 ms = 30 s. That is far longer
    // than the 5 s allowed for the stop below, so a quick end cannot come from the stream
    // finishing by itself.
    for (int i = 0; i < 600 && !release; ++i) std::this_thread::sleep_for(50ms);
  };
  stub.answer(answer);
  st_.cloud_endpoints = {stub.base_url(), stub.base_url(), stub.base_url(), 60s};
  {
    auto general = core::lock_or_recover(st_.prefs.general);
    general->performance_profile = "cloud";
    general->cloud_provider = "openai";
    general->cloud_api_key = "sk-test";
    general->cloud_model_id = "m";
  }
  // A stop left over from an earlier run does not end this one.
  st_.abort_flag->store(true);
  LlmInferenceArgs args{"", "t", std::nullopt};
  // Started directly instead of through run(), which would block until the command ends and leave
  // no chance to stop it midway.
  auto task = core::spawn([st = st_, args = std::move(args), sink = events_]() -> core::Task<core::TextResult<>> {
    co_return co_await start_llm_inference(st, args, sink);
  });
  // Waits up to 200 * 25 ms = 5 s for the first piece. Stopping earlier could be lost, because the
  // command clears the flag at its start and would wipe out a stop that came before that.
  for (int i = 0; i < 200 && tokens("job-llm-token").empty(); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_EQ(tokens("job-llm-token"), std::vector<std::string>{"aipopup-|Hel"});
  const auto stopped_at = std::chrono::steady_clock::now();
  abort_llm_inference(LlmState::of(*app_, st_.data_root));
  auto done = task.wait_for(10s);
  const auto took = std::chrono::steady_clock::now() - stopped_at;
  // Set before the assertions, since a failed ASSERT returns at once and would leave the stub
  // holding its stream.
  release = true;
  ASSERT_TRUE(done) << "the command did not end";
  ASSERT_TRUE(*done);
  EXPECT_TRUE(**done) << (*done)->error();
  EXPECT_LT(took, 5s);
  // A stopped cloud answer counts as success for the caller, but its last status is "cancelled"
  // instead of "done".
  EXPECT_EQ(statuses(), (std::vector<std::string>{"busy", "cancelled"}));
  EXPECT_TRUE(tokens().empty()) << "no whole answer follows a stop";
}

TEST_F(LlmInferenceTest, CloudFailureIsReportedAsItIs) {
  testing::CloudStubServer stub;
  testing::StubAnswer refusal;
  refusal.status = 401;
  refusal.reason = "Unauthorized";
  refusal.content_type = "application/json";
  refusal.pieces = {"{\"error\":\"bad key\"}"};
  stub.answer(refusal);
  st_.cloud_endpoints = {stub.base_url(), stub.base_url(), stub.base_url(), 10s};
  {
    auto general = core::lock_or_recover(st_.prefs.general);
    general->performance_profile = "cloud";
    general->cloud_provider = "openai";
    general->cloud_api_key = "sk-test";
    general->cloud_model_id = "m";
  }
  auto failed = run({"", "t", std::nullopt});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Cloud API error (401 Unauthorized): {\"error\":\"bad key\"}");
  EXPECT_EQ(statuses(), (std::vector<std::string>{"busy", "error: " + failed.error()}));
  EXPECT_TRUE(tokens().empty());
  // The logged lengths are those of the default system prompt, 28 characters, and of the
  // one-letter transcript "t". The text itself does not appear in this line.
  EXPECT_FALSE(log_.matching("[LLM][cloud] AIPopup inference: prompt_id='', sys_len=28, user_len=1").empty());

  // No key: the provider's own text, after "busy".
  events_->clear();
  // Only the key is removed; the provider and the cloud profile stay as they were, so the command
  // still takes the cloud path and fails there.
  core::lock_or_recover(st_.prefs.general)->cloud_api_key.clear();
  auto no_key = run({"", "t", std::nullopt});
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error(), llm::kNoCloudKey);
  EXPECT_EQ(statuses(), (std::vector<std::string>{"busy", "error: " + std::string(llm::kNoCloudKey)}));
}

}  // namespace
}  // namespace kelvra::commands
