// The dispatcher itself: name matching, the argument reader's texts, when an answer comes, and
// which pages it serves.

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dispatcher_fixture.hpp"
#include "json/command.hpp"
#include "json/reader.hpp"
#include "records/settings_parts.hpp"

namespace kelvra::app {
namespace {

using DispatcherTest = DispatcherFixture;

TEST_F(DispatcherTest, UnknownNamesAreNotFound) {
  // Each differs from a routed name by case, a blank, a hyphen, or has a length no name has.
  const std::vector<std::string> names = {
      "Get_history", "get_history ", "get-history", "x", "get_hist", std::string(40, 'a'),
      std::string(7, 'a'), "set_use_offline_model_for_file_uploads"};
  for (const auto& name : names) {
    auto r = call(name);
    EXPECT_FALSE(r.ok) << name;
    EXPECT_EQ(r.json, error_text("Command " + name + " not found")) << name;
  }
  CommandKind kind{};
  EXPECT_TRUE(is_routed("is_meeting_mode_active", &kind));
  EXPECT_EQ(kind, CommandKind::Sync);
  EXPECT_TRUE(is_routed("select_model", &kind));
  EXPECT_EQ(kind, CommandKind::Async);
  EXPECT_TRUE(is_routed("set_use_offline_model_for_watch_folders", &kind));  // 39 bytes
  EXPECT_EQ(kind, CommandKind::Dispatcher);
  EXPECT_FALSE(is_routed("get-jobs"));
}

TEST_F(DispatcherTest, ArgumentsAreReadWithTheExactTexts) {
  struct Case {
    const char* command;
    const char* args;
    bool ok;
    std::string answer;
  };
  const auto invalid = [](std::string key, std::string command, std::string reason) {
    return error_text("invalid args `" + key + "` for command `" + command + "`: " + reason);
  };
  const Case cases[] = {
      // A payload that is not an object has no keys.
      {"debug_log", "[]", false,
       invalid("message", "debug_log", "command debug_log missing required key message")},
      {"debug_log", R"({"message": ""})", true, "null"},
      {"set_vad_enabled", R"({"enabled": 1})", false,
       invalid("enabled", "set_vad_enabled", "invalid type: integer `1`, expected a boolean")},
      {"set_vad_threshold", R"({"thresholdMs": -1})", false,
       invalid("thresholdMs", "set_vad_threshold", "invalid value: integer `-1`, expected u32")},
      {"set_vad_threshold", R"({"thresholdMs": 4294967296})", false,
       invalid("thresholdMs", "set_vad_threshold", "invalid value: integer `4294967296`, expected u32")},
      {"set_vad_threshold", R"({"thresholdMs": 1.5})", false,
       invalid("thresholdMs", "set_vad_threshold", "invalid type: floating point `1.5`, expected u32")},
      // A real number takes an integer; extra keys are ignored.
      {"set_vad_sensitivity", R"({"sensitivity": 1, "extra": true})", true, "null"},
      // An optional argument given as null is left out.
      {"complete_onboarding", R"({"initialLanguage": null})", true, "null"},
      {"set_use_offline_model_for_meetings", R"({"enabled": "true"})", false,
       invalid("enabled", "set_use_offline_model_for_meetings", "invalid type: string \"true\", expected a boolean")},
      // A record argument in its JSON form, and one that lacks a field.
      {"set_sherpa_params",
       R"({"params": {"decoding_method": "greedy_search", "enable_endpoint": false,
           "rule1_min_trailing_silence": 1, "rule2_min_trailing_silence": 0.5, "rule3_min_utterance_length": 9,
           "max_active_paths": 2, "hotwords_score": 2, "hotwords_enabled": true, "hotwords_list": "a b",
           "hotwords_mode": "bpe", "hotwords_bpe_model_path": ""}})",
       true, "null"},
      {"set_sherpa_params", R"({"params": {"decoding_method": "greedy_search"}})", false,
       invalid("params", "set_sherpa_params", "missing field `enable_endpoint`")},
      // The first failing argument ends the call: source is not applied.
      {"set_translation_languages", R"({"source": "fr"})", false,
       invalid("target", "set_translation_languages", "command set_translation_languages missing required key target")},
  };
  for (const auto& c : cases) {
    auto r = call(c.command, c.args);
    EXPECT_EQ(r.ok, c.ok) << c.command << " " << c.args;
    EXPECT_EQ(r.json, c.answer) << c.command << " " << c.args;
  }
  // What the calls above stored, and what they did not.
  const auto settings = json::parse(settings_json()).value();
  EXPECT_EQ(settings["vad_sensitivity"], 1.0);
  EXPECT_EQ(settings["decoding_method"], "greedy_search");
  EXPECT_NE(settings["translation_source_language"], "fr");
  EXPECT_EQ(settings["vad_enabled"], false);
  EXPECT_EQ(call("debug_log", R"({"message": ""})").json, "null");
  EXPECT_EQ(log_.matching("[UI DEBUG] ").size(), 2u);

  // The shells hand over JSON text only; a raw byte payload fails before its value is looked at.
  EXPECT_EQ(json::arg<std::uint32_t>(nlohmann::json::binary({1}), "thresholdMs", "set_vad_threshold").error(),
            "invalid args `thresholdMs` for command `set_vad_threshold`: command set_vad_threshold expected a value "
            "for key thresholdMs but the IPC call used a bytes payload");
}

TEST_F(DispatcherTest, SynchronousHandlersAnswerBeforeReturningAsynchronousOnesAfter) {
  auto handler = make_invoke_handler(shell_);
  struct Seen {
    bool handled = false;
    bool answered_on_return = false;
  };
  // Called on the main thread as the shell does; the asynchronous handler needs the main
  // thread to make its window, so it cannot answer while the dispatcher still runs there.
  const auto dispatch = [&](std::string command, std::string args, shell::Resolver resolver) {
    return *shell_->run_on_main([&] {
      Seen seen;
      seen.handled = handler(shell::Invocation{"main", std::move(command), std::move(args), resolver,
                                               std::string(shell::kOwnPagesOrigin) + "index.html"});
      seen.answered_on_return = resolver.answered();
      return seen;
    });
  };
  std::promise<std::string> sync_answer, async_answer;
  shell::Resolver sync_resolver([&](bool, std::string json) { sync_answer.set_value(json); }, "get_history");
  shell::Resolver async_resolver([&](bool, std::string json) { async_answer.set_value(json); }, "ensure_window_exists");

  auto sync = dispatch("get_history", "{}", sync_resolver);
  EXPECT_TRUE(sync.handled);
  EXPECT_TRUE(sync.answered_on_return);
  EXPECT_EQ(sync_answer.get_future().get(), "[]");

  auto async = dispatch("ensure_window_exists", R"({"label": "main"})", async_resolver);
  EXPECT_TRUE(async.handled);
  EXPECT_FALSE(async.answered_on_return);
  EXPECT_EQ(async_answer.get_future().get(), "null");
  EXPECT_NE(shell_->get_window("main"), nullptr);
}

// A caller may let go of the shell as soon as its call is answered. The dispatcher holds no
// share of it by then, so the last share never goes on the shell's main thread in the middle
// of the shell's own dispatch (the headless shell's loop would go on with freed members).
TEST_F(DispatcherTest, TheCallerMayDropTheShellOnceAnswered) {
  std::weak_ptr<shell::headless::HeadlessShell> weak = shell_;
  auto handler = make_invoke_handler(shell_);
  std::promise<long> answered;
  shell::Resolver resolver(
      [&](bool, std::string) {
        answered.set_value(weak.use_count());
        // The caller lets go now, while this thread is still inside the dispatch.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (weak.use_count() > 1 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
      },
      "get_history");
  ASSERT_TRUE(shell_->post([handler, inv = shell::Invocation{"main", "get_history", "{}", resolver,
                                                              std::string(shell::kOwnPagesOrigin) + "index.html"}]() mutable {
    shell::dispatch_invocation(handler, std::move(inv));
  }));
  EXPECT_EQ(answered.get_future().get(), 1) << "only the caller holds the shell when the answer comes";
  shell_.reset();
  EXPECT_TRUE(weak.expired());
}

TEST_F(DispatcherTest, OnlyTheProgramsOwnPagesAreServed) {
  auto handler = make_invoke_handler(shell_);
  for (const std::string page : {"https://example.com/", "", "file:///tmp/index.html", "kelvra://localhost.evil/"}) {
    std::promise<std::string> answer;
    shell::Resolver resolver([&](bool, std::string json) { answer.set_value(json); }, "get_history");
    const bool handled = *shell_->run_on_main([&] {
      return handler(shell::Invocation{"main", "get_history", "{}", resolver, page});
    });
    EXPECT_FALSE(handled) << page;
    EXPECT_FALSE(resolver.answered()) << page;
  }
  EXPECT_FALSE(log_.matching("refused command get_history from").empty());
}

}  // namespace
}  // namespace kelvra::app
