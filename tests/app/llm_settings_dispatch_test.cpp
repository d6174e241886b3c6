// The language-model, cloud-listing and asynchronous settings commands through the dispatcher:
// the argument keys the pages send, the values the invoke layer refuses, and the answers.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dispatcher_fixture.hpp"
#include "json/reader.hpp"
#include "support/fake_credential_store.hpp"

namespace kelvra::app {
namespace {

// One call and its expected outcome. The answer is the JSON text of the result or of the error,
// depending on ok.
struct Row {
  std::string command;
  std::string args;
  bool ok;
  std::string answer;  // exact; empty: any answer of that kind
};

// Runs tables of calls against one dispatcher, with a fake credential store in place of the
// installed one so that keys written by a command can be read back by the test.
class LlmSettingsDispatch : public DispatcherFixture {
 protected:
  // The fake goes in before the base set-up, so that whatever the fixture builds there already
  // finds it.
  void SetUp() override {
    previous_ = state::install_credential_store(credentials_);
    DispatcherFixture::SetUp();
  }
  // The store is process-wide; without this step later tests would keep using the fake.
  void TearDown() override { state::install_credential_store(previous_); }
  // Rows run in order on the same state, so an earlier row can affect a later one. Expectations do
  // not stop the loop, and the command and arguments in the message tell which row failed.
  void run(const std::vector<Row>& rows) {
    for (const auto& row : rows) {
      auto r = call(row.command, row.args);
      EXPECT_EQ(r.ok, row.ok) << row.command << " " << row.args << " -> " << r.json;
      if (!row.answer.empty()) {
        EXPECT_EQ(r.json, row.answer) << row.command << " " << row.args;
      }
    }
  }

  // Shared with the installed slot, which lets the test inspect the same object the commands write
  // to.
  std::shared_ptr<testing::FakeCredentialStore> credentials_ = std::make_shared<testing::FakeCredentialStore>();
  std::shared_ptr<platform::CredentialStore> previous_;
};

TEST_F(LlmSettingsDispatch, EveryCommandAnswersThroughItsRoute) {
  // Identifiers are matched with their case: qwen3-4b is known and merely not downloaded, while
  // Qwen3-4B is an unknown model, and OpenAI is an unknown provider. Commands with nothing to
  // report answer null. The two profile rows are ordered so that the refused one comes after the
  // accepted one.
  run({
      {"get_available_llms", "{}", true, ""},
      {"get_llm_model_status", "{}", true, R"("missing")"},
      {"get_llm_usage_info", R"({"modelId":"translategemma-4b-it-q4"})", true,
       R"({"model_id":"translategemma-4b-it-q4","model_name":"TranslateGemma","is_active":false,)"
       R"("affected_tasks":["Translate"],"affected_watchers":[]})"},
      {"get_llm_usage_info", R"({"modelId":"Qwen3-4B"})", false, error_text("Unknown model ID: Qwen3-4B")},
      {"cancel_llm_download", "{}", true, "null"},
      {"select_llm_model", R"({"modelId":"qwen3-4b"})", false, error_text("Model is not downloaded yet.")},
      {"delete_llm_model", R"({"modelId":"qwen3-4b"})", false,
       error_text("Model Qwen3 4B Instruct is not downloaded")},
      {"abort_llm_inference", "{}", true, "null"},
      {"download_llm_model", R"({"modelId":"nope"})", false, error_text("Unknown model ID: nope")},
      {"fetch_cloud_models", R"({"provider":"OpenAI","apiKey":"k","hostname":""})", false,
       error_text("Unknown provider: 'OpenAI'")},
      {"fetch_cloud_models", R"({"provider":"custom","apiKey":"k","hostname":""})", false,
       error_text("Custom provider requires a hostname")},
      {"set_default_meeting_pipeline", R"({"pipelineId":"builtin-summary"})", true, "null"},
      {"set_aec_tuning",
       R"({"noiseSuppression":"moderate","echoSuppression":"low","transientSuppressor":true,"highPassFilter":true})",
       true, "null"},
      {"set_mixed_mode_enabled", R"({"enabled":false})", true, "null"},
      {"set_performance_setup_complete", "{}", true, "null"},
      {"set_cloud_config", R"({"provider":"anthropic","apiKey":"sk-x","hostname":"","modelId":"claude"})", true,
       "null"},
      {"set_aec_mic_delay_ms", R"({"delayMs":250})", true, "null"},
      {"set_apple_locale", R"({"locale":"de-DE"})", true, "null"},
      {"set_show_conference_window", R"({"enabled":true})", true, "null"},
      {"set_llm_gpu_settings", R"({"enabled":true,"layers":4096,"modelId":"qwen3-8b"})", true, "null"},
      {"trigger_nuvrel_detection", "{}", true, "null"},
      {"set_performance_profile", R"({"profile":"gemma-e4b"})", true,
       R"({"needs_download":true,"model_id":"gemma-4-e4b","model_name":"Gemma 4 E4B Instruct","model_size_mb":4746})"},
      {"set_performance_profile", R"({"profile":"Light"})", false, ""},
  });
  // The flag raised by abort_llm_inference is still up after the rows that follow it.
  EXPECT_TRUE(state_->llm_abort_requested->load());
  // The outer value is the result of the read; the inner optional tells whether a key is stored at
  // all.
  EXPECT_EQ(credentials_->read(state::kCloudApiKeyCredential).value(), std::optional<std::string>("sk-x"));
  auto file = json::parse(settings_json());
  // Fatal, because the lines below dereference the parsed document.
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->at("default_meeting_pipeline_id"), "builtin-summary");
  EXPECT_EQ(file->at("aec_noise_suppression"), "moderate");
  EXPECT_EQ(file->at("mixed_mode_enabled"), false);
  EXPECT_EQ(file->at("has_completed_performance_setup"), true);
  EXPECT_EQ(file->at("cloud_provider"), "anthropic");
  EXPECT_EQ(file->at("cloud_model_id"), "claude");
  EXPECT_EQ(file->at("aec_mic_delay_ms"), 250);
  EXPECT_EQ(file->at("apple_locale"), "de-DE");
  EXPECT_EQ(file->at("show_conference_window"), true);
  // The row asked for 4096 layers and 200 are stored, so the count is capped, and it is kept under
  // the model's own id.
  EXPECT_EQ(file->at("llm_gpu_layers_per_model").at("qwen3-8b"), 200);
  // The later row with the profile Light was refused and left this value in place.
  EXPECT_EQ(file->at("performance_profile"), "gemma-e4b");
}

// A missing or mistyped argument is refused before the body runs, and changes nothing.
TEST_F(LlmSettingsDispatch, RefusedArgumentsChangeNothing) {
  // Stores a known value first, so that a refused call that still wrote something would show at
  // the end.
  run({{"set_aec_mic_delay_ms", R"({"delayMs":250})", true, "null"}});
  // In turn: below zero, not a whole number, 2 to the power 32 and so one past the largest
  // unsigned 32-bit value, a number sent as text, and no argument at all.
  for (const char* bad : {R"({"delayMs":-1})", R"({"delayMs":1.5})", R"({"delayMs":4294967296})", R"({"delayMs":"9"})",
                          R"({})"}) {
    run({{"set_aec_mic_delay_ms", bad, false, ""}});
  }
  // An explicit null is a valid pipeline and clears the choice. The other three rows lack a
  // required key: layers, hostname, and modelId, which is spelled model_id here. An empty hostname
  // counts as present, as the first test shows, but a missing one does not.
  run({{"set_default_meeting_pipeline", R"({"pipelineId":null})", true, "null"},
       {"set_llm_gpu_settings", R"({"enabled":true,"modelId":"qwen3-4b"})", false, ""},
       {"fetch_cloud_models", R"({"provider":"openai","apiKey":"k"})", false, ""},
       {"select_llm_model", R"({"model_id":"qwen3-4b"})", false, ""}});
  auto file = json::parse(settings_json());
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->at("aec_mic_delay_ms"), 250);
  EXPECT_EQ(file->at("default_meeting_pipeline_id"), nullptr);
  // The map is written even without entries; the refused call for qwen3-4b added none.
  EXPECT_TRUE(file->at("llm_gpu_layers_per_model").empty());
}

// Only web and mail addresses reach the desktop's handler; a file, a script or another
// program's scheme is refused before anything is opened.
TEST_F(LlmSettingsDispatch, OpenUrlOpensOnlyWebAndMailAddresses) {
  // The last one has no scheme at all, so a bare program name is refused as well.
  for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)", "nuvrel-kelvra://settings", "xterm"}) {
    auto r = call("open_url", R"({"url":")" + std::string(refused) + R"("})");
    EXPECT_FALSE(r.ok) << refused;
    // The leading quote belongs to the JSON string; the text after the prefix is left open.
    EXPECT_TRUE(r.json.starts_with("\"Failed to open URL: ")) << r.json;
  }
  // Checked before the accepted addresses are tried, so that an early opening cannot hide among
  // them.
  EXPECT_TRUE(shell_->opened().empty());
  for (const char* opened : {"https://example.com/help", "mailto:help@example.com"}) {
    EXPECT_TRUE(call("open_url", R"({"url":")" + std::string(opened) + R"("})").ok) << opened;
  }
  // Compares the whole list, which proves that both addresses arrived unchanged, in order and
  // once.
  EXPECT_EQ(shell_->opened(), (std::vector<std::string>{"https://example.com/help", "mailto:help@example.com"}));
}

}  // namespace
}  // namespace kelvra::app
