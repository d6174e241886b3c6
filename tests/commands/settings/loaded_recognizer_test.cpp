// The settings with a live effect as the program wires them: the area's own routes on a
// headless shell that holds the application state, whose transcriber slot holds a loaded
// recogniser. Nothing here builds a link to the recogniser: the routes must find it.

#include <algorithm>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app_state/app_state.hpp"
#include "commands/command_routes.hpp"
#include "recognizers/transcriber.hpp"
#include "settings_commands_fixture.hpp"
#include "window-shell/headless/headless_shell.hpp"

namespace kelvra::commands {
namespace {

struct RouteReply {
  bool answered = false;
  bool ok = false;
  std::string json;
};

class LoadedRecognizerTest : public ::testing::Test {
 protected:
  LoadedRecognizerTest() : previous_(state::install_credential_store(store_)) {
    shell_->state().manage(state_);
    recognizer_ = std::make_shared<FakeRecognizer>();
    *state_->transcriber->acquire() = std::make_shared<recognizers::Transcriber>(recognizers::ModelInfo{}, recognizer_);
  }
  ~LoadedRecognizerTest() override { state::install_credential_store(previous_); }

  // Calls the command's synchronous route as the dispatcher does, on this thread.
  RouteReply call(const std::string& command, const std::string& args) {
    const auto routes = settings_routes();
    const auto route = std::ranges::find(routes, std::string_view(command), &Route::name);
    EXPECT_NE(route, routes.end()) << command;
    if (route == routes.end() || route->sync == nullptr) return {};
    RouteReply reply;
    const shell::Resolver resolver([&](bool ok, std::string json) { reply = {true, ok, std::move(json)}; }, command);
    const nlohmann::json parsed = nlohmann::json::parse(args);
    const std::shared_ptr<shell::Shell> owner = shell_;
    Call c{*shell_, hooks_, command, parsed, resolver, owner};
    route->sync(c);
    return reply;
  }

  testing::TempDataRoot root_;
  testing::ScopedLogCapture log_;
  std::shared_ptr<testing::FakeCredentialStore> store_ = std::make_shared<testing::FakeCredentialStore>();
  std::shared_ptr<platform::CredentialStore> previous_;
  std::shared_ptr<shell::headless::HeadlessShell> shell_ = shell::headless::HeadlessShell::create();
  std::shared_ptr<app_state::AppState> state_ = app_state::AppState::create();
  DispatcherHooks hooks_;
  std::shared_ptr<FakeRecognizer> recognizer_;
};

TEST_F(LoadedRecognizerTest, EachLiveSettingReachesTheLoadedRecognizer) {
  struct Case {
    std::string command;
    std::string args;
    std::vector<std::string> calls;  // what the recogniser is told
  };
  const std::vector<Case> cases = {
      {"set_vad_threshold", R"({"thresholdMs":800})", {"set_silence_threshold_ms 800"}},
      {"set_vad_enabled", R"({"enabled":false})", {"set_vad_endpointing false"}},
      {"set_vad_min_speech_duration", R"({"duration":0.25})", {"set_min_speech_duration 0.25"}},
      {"set_vad_silence_padding", R"({"paddingMs":300})", {"set_silence_padding_ms 300"}},
      {"set_turn_detection_enabled", R"({"enabled":true})", {"set_turn_detection true"}},
      {"set_force_endpoint_reset", R"({"enabled":true})", {"set_forced_reset true"}},
      // Settings without a live effect tell the recogniser nothing.
      {"set_vad_sensitivity", R"({"sensitivity":0.5})", {}},
      {"set_inference_batch_size_ms", R"({"sizeMs":40})", {}},
  };
  for (const auto& c : cases) {
    recognizer_->calls.clear();
    const RouteReply reply = call(c.command, c.args);
    EXPECT_TRUE(reply.answered && reply.ok) << c.command << " -> " << reply.json;
    EXPECT_EQ(reply.json, "null") << c.command;
    EXPECT_EQ(recognizer_->calls, c.calls) << c.command;
  }
  EXPECT_EQ(core::lock_or_recover(state_->prefs_vad)->vad_threshold_ms, 800U);
  EXPECT_TRUE(core::lock_or_recover(state_->prefs_models)->force_endpoint_reset);
}

// A transcriber that another thread holds is not waited for: the setting is stored and saved,
// and the recogniser keeps its old value; with none loaded the setting is only stored.
TEST_F(LoadedRecognizerTest, ABusyOrEmptySlotOnlyStores) {
  std::latch held(1), done(1);
  std::thread holder([&] {
    auto guard = state_->transcriber->acquire();
    held.count_down();
    done.wait();
  });
  held.wait();
  const RouteReply busy = call("set_vad_threshold", R"({"thresholdMs":900})");
  done.count_down();
  holder.join();
  EXPECT_TRUE(busy.answered && busy.ok) << busy.json;
  EXPECT_TRUE(recognizer_->calls.empty());
  EXPECT_EQ(core::lock_or_recover(state_->prefs_vad)->vad_threshold_ms, 900U);

  state_->transcriber->acquire()->reset();
  const RouteReply empty = call("set_vad_threshold", R"({"thresholdMs":1000})");
  EXPECT_TRUE(empty.answered && empty.ok) << empty.json;
  EXPECT_TRUE(recognizer_->calls.empty());
  EXPECT_EQ(core::lock_or_recover(state_->prefs_vad)->vad_threshold_ms, 1000U);
}

}  // namespace
}  // namespace kelvra::commands
