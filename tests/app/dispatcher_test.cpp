#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "app/dispatcher.hpp"
#include "paths/app_paths.hpp"
#include "support/temp_data_root.hpp"
#include "window-shell/headless/headless_shell.hpp"

namespace kelvra::app {
namespace {

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_ = shell::headless::HeadlessShell::create();
    shell_->state().manage(AppState::create());
    shell_->set_invoke_handler(make_invoke_handler(shell_));
  }
  shell::headless::InvokeReply call(std::string command, std::string args = "{}") {
    return shell_->invoke("main", std::move(command), std::move(args)).get();
  }
  testing::TempDataRoot root_;
  std::shared_ptr<shell::headless::HeadlessShell> shell_;
};

TEST_F(DispatcherTest, UnknownAndNotBuiltNamesAreNotFound) {
  EXPECT_EQ(call("get_jobs").json, "\"Command get_jobs not found\"");
  EXPECT_EQ(call("Get_history").json, "\"Command Get_history not found\"");
  EXPECT_EQ(call("x").json, "\"Command x not found\"");
  EXPECT_TRUE(is_routed("get_jobs"));
}

TEST_F(DispatcherTest, ArgumentErrorsCarryTheirExactTexts) {
  auto r = call("debug_log", "[]");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.json, "\"invalid args `message` for command `debug_log`: command debug_log missing required key message\"");
  EXPECT_FALSE(call("set_vad_threshold", R"({"thresholdMs": -1})").ok);
  EXPECT_FALSE(call("set_use_offline_model_for_meetings", R"({"enabled": "true"})").ok);
}

TEST_F(DispatcherTest, SettingsAndHistoryReachTheirBodies) {
  EXPECT_EQ(call("get_history").json, "[]");
  auto set = call("set_vad_threshold", R"({"thresholdMs": 150})");
  EXPECT_TRUE(set.ok) << set.json;
  std::ifstream in(paths::app_data_dir() / "settings.json");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("150"), std::string::npos);
  EXPECT_EQ(call("check_first_run").json, "true");
  EXPECT_TRUE(call("complete_onboarding", R"({"initialLanguage": "DE"})").ok);
  EXPECT_EQ(call("check_first_run").json, "false");
  EXPECT_EQ(call("load_ai_panel", R"({"historyId": "a1"})").json, "null");
  EXPECT_TRUE(call("save_ai_panel", R"({"historyId": "a1", "payload": "hi"})").ok);
  EXPECT_EQ(call("load_ai_panel", R"({"historyId": "a1"})").json, "\"hi\"");
  EXPECT_FALSE(call("open_folder", R"({"path": "/etc"})").ok);
}

}  // namespace
}  // namespace kelvra::app
