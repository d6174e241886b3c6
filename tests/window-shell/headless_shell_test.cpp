// The headless back end keeps the rules of the real one, since the shell's users are tested
// on it: window work waits for the main thread, work on the main thread runs inline, a close
// can be refused, and pages' calls reach the command handler.

#include "window-shell/headless/headless_shell.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "support/tiny_png.hpp"
#include "window-shell/main_queue.hpp"

namespace kelvra::shell::headless {
namespace {

using namespace std::chrono_literals;

WindowAttributes attributes(std::string label) {
  WindowAttributes a;
  a.label = std::move(label);
  a.page = "index.html";
  a.visible = false;
  return a;
}

TEST(HeadlessShell, MainThreadWorkRunsThereAndInlineWhenAlreadyThere) {
  auto shell = HeadlessShell::create();
  // The test body must be off the main thread, or the calls below would run inline and prove
  // nothing about handing work over.
  EXPECT_FALSE(shell->is_main_thread());
  auto on_main = shell->run_on_main([&] { return shell->is_main_thread(); });
  ASSERT_TRUE(on_main);
  EXPECT_TRUE(*on_main);
  // Nested: the inner call would wait for itself forever if it were queued.
  auto nested = shell->run_on_main([&] { return shell->run_on_main([] { return 42; }); });
  ASSERT_TRUE(nested);
  EXPECT_EQ(*nested, 42);
  // A window request made on the main thread itself does not wait either.
  ASSERT_TRUE(shell->create_window(attributes("main")));
  auto shown = shell->run_on_main([&] { return shell->get_window("main")->show(); });
  EXPECT_TRUE(shown);
}

// The test thread queues a job, nothing ever takes it out, and a second thread closes the queue.
// Only the destruction of the unrun job can then end the wait.
TEST(MainQueue, WorkThatCanNeverRunReleasesItsWaiter) {
  // A closed queue drops the job; run_on_main must not wait for it forever.
  struct Closed final : Shell {
    MainQueue queue;
    ShellResult<std::shared_ptr<Window>> create_window(const WindowAttributes&) override { return nullptr; }
    std::shared_ptr<Window> get_window(std::string_view) override { return nullptr; }
    std::map<std::string, std::shared_ptr<Window>> windows() override { return {}; }
    ShellResult<std::vector<Monitor>> monitors() override { return {}; }
    void set_window_event_handler(WindowEventHandler) override {}
    bool emit_all(std::string_view, std::string_view) override { return false; }
    bool emit_to(std::string_view, std::string_view, std::string_view) override { return false; }
    void set_invoke_handler(InvokeHandler) override {}
    ShellResult<std::shared_ptr<TrayIcon>> create_tray(TrayConfig, TrayMenuHandler, TrayIconHandler) override {
      return nullptr;
    }
    std::shared_ptr<TrayIcon> tray_by_id(std::string_view) override { return nullptr; }
    GlobalShortcuts& shortcuts() override { std::abort(); }
    Dialogs& dialogs() override { std::abort(); }
    Updater& updater() override { std::abort(); }
    core::StateRegistry& state() override { std::abort(); }
    ShellResult<void> open(std::string_view) override { return {}; }
    ShellResult<InstanceRole> claim_single_instance(const std::vector<std::string>&, SecondInstanceHandler) override {
      return InstanceRole::Primary;
    }
    void set_setup(SetupHook) override {}
    void set_run_event_handler(RunEventHandler) override {}
    int run() override { return 0; }
    void exit(int) override {}
    // False sends run_on_main through post(); with true the job would run inline and return 1
    // without touching the queue.
    bool is_main_thread() const override { return false; }
    // The result of push is passed on because it tells run_on_main whether the job was taken;
    // after the close it is false, so there is nothing to wait for.
    bool post(std::move_only_function<void()> job) override { return queue.push(std::move(job)); }
  } shell;

  std::thread closer([&] {
    // Gives run_on_main time to queue its job. If the close came first, push would refuse the job
    // and the waiting case would go untested.
    std::this_thread::sleep_for(50ms);
    shell.queue.close();  // drops the job queued below, unrun
  });
  auto r = shell.run_on_main([] { return 1; });
  // Joined before the assertions, since a failing ASSERT returns from the test and destroying a
  // joinable thread terminates the program.
  closer.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kLoopGone);
  auto after = shell.run_on_main([] { return 1; });  // refused at once
  EXPECT_FALSE(after);
}

TEST(HeadlessShell, ALabelIsTakenOnce) {
  auto shell = HeadlessShell::create();
  ASSERT_TRUE(shell->create_window(attributes("main")));
  auto again = shell->create_window(attributes("main"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "a window with the label `main` already exists");
  EXPECT_TRUE(shell->create_window(attributes("Main"))) << "labels differ by case";
  // "main" and "Main" are there; the refused request added nothing.
  EXPECT_EQ(shell->windows().size(), 2u);
}

// request_close is true when the window is gone afterwards, and false when the handler refused or
// the label is unknown.
TEST(HeadlessShell, CloseRequestsCanBeRefused) {
  auto shell = HeadlessShell::create();
  std::vector<std::string> destroyed;
  shell->set_window_event_handler([&](const std::shared_ptr<Window>& w, WindowEvent& e) {
    if (e.kind() == WindowEventKind::CloseRequested && w->label() == "keep") e.prevent_close();
    // The window goes while its own close request is still being handled, so the close that
    // follows finds it already destroyed and must not report it again.
    if (e.kind() == WindowEventKind::CloseRequested && w->label() == "self") (void)w->destroy();
    if (e.kind() == WindowEventKind::Destroyed) destroyed.push_back(w->label());
  });
  for (auto label : {"keep", "go", "self"}) ASSERT_TRUE(shell->create_window(attributes(label)));
  EXPECT_FALSE(shell->request_close("keep"));
  EXPECT_NE(shell->get_window("keep"), nullptr);
  EXPECT_TRUE(shell->request_close("go"));
  EXPECT_EQ(shell->get_window("go"), nullptr);
  // A handler that destroys the window itself: destroyed once.
  EXPECT_TRUE(shell->request_close("self"));
  // Drained before the read, so that a late second Destroyed for "self" would show up in the list.
  shell->drain();
  EXPECT_EQ(destroyed, (std::vector<std::string>{"go", "self"}));
  EXPECT_FALSE(shell->request_close("nobody"));
}

TEST(HeadlessShell, RequestsOnADestroyedWindowFail) {
  auto shell = HeadlessShell::create();
  auto w = shell->create_window(attributes("toast"));
  ASSERT_TRUE(w);
  // The caller's share keeps the Window object alive after destroy(), so later calls are still
  // valid C++ and must report the loss as an error.
  ASSERT_TRUE((*w)->destroy());
  auto r = (*w)->show();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "window `toast` no longer exists");
  EXPECT_FALSE((*w)->destroy());
}

// Work on the main thread may drop the last share of the shell: the shell goes, and its main
// thread, no longer joined by anyone, ends by itself without touching what went with it.
TEST(HeadlessShell, TheLastShareMayGoOnItsOwnMainThread) {
  // A thread_local of this type is destroyed when its thread ends, so its destructor signals the
  // end of a thread that the test cannot join.
  struct OnThreadExit {
    std::promise<void>* ended = nullptr;
    ~OnThreadExit() {
      if (ended) ended->set_value();
    }
  };
  std::promise<void> ended;
  std::promise<void> let_go;
  auto shell = HeadlessShell::create();
  std::weak_ptr<HeadlessShell> weak = shell;
  ASSERT_TRUE(shell->post([keep = shell, &ended, let_go = let_go.get_future()]() mutable {
    thread_local OnThreadExit on_exit;
    on_exit.ended = &ended;
    // Waits until the test has dropped its own share. Otherwise keep might not be the last one,
    // and the shell would go on the test's thread instead.
    let_go.wait();
    keep.reset();
  }));
  shell.reset();
  let_go.set_value();
  ASSERT_EQ(ended.get_future().wait_for(10s), std::future_status::ready) << "the main thread did not end";
  EXPECT_TRUE(weak.expired());
}

TEST(HeadlessShell, PageCallsReachTheHandlerOnTheMainThread) {
  auto shell = HeadlessShell::create();
  // The shell is captured by reference: a shared_ptr stored in the shell's own handler would keep
  // the shell alive through itself.
  shell->set_invoke_handler([&](Invocation inv) {
    if (inv.command != "where") return false;
    inv.resolver.resolve(shell->is_main_thread() ? "\"main\"" : "\"elsewhere\"");
    return true;
  });
  // No window "main" was created in this test; the label only names the caller.
  auto ok = shell->invoke("main", "where");
  ASSERT_EQ(ok.wait_for(5s), std::future_status::ready);
  auto reply = ok.get();
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.json, "\"main\"");
  auto unknown = shell->invoke("main", "nothing_here").get();
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.json, "\"Command nothing_here not found\"");
}

TEST(HeadlessShell, TrayShortcutsAndSecondStartsAreDriven) {
  // The callbacks below append here, so the last check covers their order as well as the absence
  // of entries from refused calls.
  auto shell = HeadlessShell::create();
  std::vector<std::string> seen;
  auto tray = shell->create_tray(
      TrayConfig{"tolva-tray", testing::tiny_png(), {MenuItem{"quit", "Quit", true}}, false},
      [&](const TrayMenuEvent& e) { seen.push_back("menu " + e.id); },
      [&](const TrayIconEvent& e) { seen.push_back(e.kind == TrayIconEvent::Kind::DoubleClick ? "icon double" : "icon"); });
  ASSERT_TRUE(tray);
  EXPECT_FALSE(shell->create_tray(TrayConfig{"bad", {1, 2, 3}, {}, false}, nullptr, nullptr)) << "no image";
  // The start of a PNG signature, cut short: the failed change of icon is reported, and the tray
  // still delivers its events below.
  EXPECT_FALSE((*tray)->set_icon({0x89, 'P', 'N'}));
  EXPECT_TRUE(shell->choose_tray_item("tolva-tray", "quit"));
  EXPECT_TRUE(shell->tray_icon_event("tolva-tray", {TrayIconEvent::Kind::DoubleClick, MouseButton::Middle, ButtonState::Up}));

  auto sc = parse_shortcut("Ctrl+Shift+Space");
  ASSERT_TRUE(sc);
  shell->shortcuts().set_handler([&](const Shortcut& s, ShortcutState st) {
    seen.push_back(s.to_string() + (st == ShortcutState::Pressed ? " down" : " up"));
  });
  EXPECT_FALSE(shell->shortcut_event(*sc, ShortcutState::Pressed)) << "not registered yet";
  ASSERT_TRUE(shell->shortcuts().register_shortcut(*sc));
  EXPECT_FALSE(shell->shortcuts().register_shortcut(*sc));
  EXPECT_TRUE(shell->shortcut_event(*sc, ShortcutState::Pressed));
  EXPECT_TRUE(shell->shortcut_event(*sc, ShortcutState::Released));

  auto role = shell->claim_single_instance({"first"}, [&](std::vector<std::string> args, std::string) {
    seen.push_back("second " + args.at(0));
  });
  ASSERT_TRUE(role);
  EXPECT_EQ(*role, InstanceRole::Primary);
  EXPECT_TRUE(shell->second_instance({"--again"}, "/tmp"));
  // Read without a drain, so the calls that drive the events must have run their handlers before
  // returning.
  EXPECT_EQ(seen, (std::vector<std::string>{"menu quit", "icon double", "Ctrl+Shift+Space down",
                                            "Ctrl+Shift+Space up", "second --again"}));
}

}  // namespace
}  // namespace kelvra::shell::headless
