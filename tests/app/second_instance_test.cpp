// A second start of the program, as the running instance handles it.

#include "app/second_instance.hpp"

#include <gtest/gtest.h>

#include "window-shell/headless/headless_shell.hpp"

namespace kelvra::app {
namespace {

using shell::headless::HeadlessShell;
using shell::headless::RecordedCall;

// Each test starts with a headless shell that holds the primary role and has the handler under
// test installed. A second start is played by calling second_instance() with arguments and a
// folder, then judged by what the shell recorded.
class SecondInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    auto role = app->claim_single_instance({"nuvrel-kelvra"}, make_second_instance_handler(app));
    ASSERT_TRUE(role);
    ASSERT_EQ(*role, shell::InstanceRole::Primary);
  }
  void open_main(bool visible) {
    shell::WindowAttributes a;
    a.label = "main";
    a.visible = visible;
    ASSERT_TRUE(app->create_window(a));
    // Dropped so that creating the window does not show up in the exact call list a test compares.
    app->clear_calls();
  }

  std::shared_ptr<HeadlessShell> app = HeadlessShell::create();
};

void expect_the_dialog(const HeadlessShell& app) {
  const auto messages = app.messages();
  // Fatal, because messages[0] does not exist when nothing was shown. It ends this helper alone;
  // the calling test carries on.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].title, "Application Already Running");
  EXPECT_EQ(messages[0].message, "Nuvrel Kelvra is already running.");
  EXPECT_EQ(messages[0].kind, shell::MessageKind::Info);
  EXPECT_EQ(messages[0].buttons, shell::MessageButtons::Ok);
  EXPECT_FALSE(messages[0].parent_label);
}

TEST_F(SecondInstance, AHiddenMainWindowIsShownAndFocusedBeforeTheDialog) {
  open_main(false);
  // Whatever the second start carries changes nothing.
  ASSERT_TRUE(app->second_instance({"nuvrel-kelvra", "transcribe", "/no/such/file", "--bogus", "\xFF"}, "/elsewhere"));
  // The comparison covers order and number: show, then focus, then the message, and an extra call
  // caused by the arguments would fail it.
  EXPECT_EQ(app->calls(), (std::vector<RecordedCall>{{"main", "show", ""},
                                                     {"main", "set_focus", ""},
                                                     {"shell", "message", "Application Already Running"}}));
  EXPECT_TRUE(app->window("main")->state().visible);
  EXPECT_TRUE(app->window("main")->state().focused);
  expect_the_dialog(*app);
}

TEST_F(SecondInstance, WithoutAMainWindowOnlyTheDialog) {
  ASSERT_TRUE(app->second_instance({"nuvrel-kelvra"}, "/"));
  EXPECT_EQ(app->windows().size(), 0u);
  EXPECT_EQ(app->calls(), (std::vector<RecordedCall>{{"shell", "message", "Application Already Running"}}));
  expect_the_dialog(*app);
}

TEST_F(SecondInstance, FailingWindowRequestsDoNotStopTheDialog) {
  open_main(false);
  app->fail("main", "show", "gone");
  app->fail("main", "set_focus", "gone");
  // The argument list is empty too, so the handler must reach the dialog without relying on a
  // first argument.
  ASSERT_TRUE(app->second_instance({}, ""));
  expect_the_dialog(*app);
}

}  // namespace
}  // namespace kelvra::app
