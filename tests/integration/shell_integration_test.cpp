// The GTK back end on a real (virtual) screen: pages, the command bridge, events, the
// single-instance guard, a global shortcut pressed through the X server, and the tray menu
// as a desktop reads it over D-Bus.
//
// Runs under tests/env/with_display.sh. GTK owns the process's main thread; the test cases
// run on a second thread and reach the shell the way the core does.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dist/embedded_pages.hpp"
#include "support/gtk_test_run.hpp"
#include "support/tiny_png.hpp"
#include "window-shell/gtk/gtk_shell.hpp"

using namespace std::chrono_literals;
using kelvra::shell::Invocation;
using kelvra::shell::Shortcut;
using kelvra::shell::ShortcutState;
namespace shell = kelvra::shell;
namespace gtk = kelvra::shell::gtk;

extern char** environ;

namespace {

// Per run, so that runs side by side (two build folders) do not meet on the socket name.
const std::string g_app_id = "kelvra-shell-it-" + std::to_string(::getpid());

std::shared_ptr<gtk::GtkShell> g_shell;
std::atomic<int> g_setup_calls{0};
std::atomic<bool> g_setup_on_main{false};

struct Observed {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> second_starts;
  std::vector<std::string> second_cwds;
  std::vector<ShortcutState> shortcut_events;
  std::vector<std::string> menu_choices;
  std::vector<std::string> invoked_from;
  std::vector<std::string> invoked_commands;

  template <class P>
  bool wait(P done, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mutex);
    return cv.wait_for(lk, limit, done);
  }
  void notify() { cv.notify_all(); }
};
Observed g_seen;

// Polls a script until it yields the wanted JSON text.
::testing::AssertionResult page_yields(const std::string& label, const std::string& script, const std::string& wanted,
                                       std::chrono::milliseconds limit = 20s) {
  return kelvra::testing::page_yields(*g_shell, label, script, wanted, limit);
}

shell::WindowAttributes page_window(std::string label, std::string page = "index.html") {
  shell::WindowAttributes a;
  a.label = std::move(label);
  a.page = std::move(page);
  a.title = "integration " + a.label;
  a.inner_size = {320, 200};
  return a;
}

void ensure_window(const std::string& label, std::string page = "index.html",
                   std::optional<shell::LogicalPosition> at = std::nullopt) {
  if (g_shell->get_window(label)) return;
  auto a = page_window(label, std::move(page));
  a.position = at;
  auto w = g_shell->create_window(a);
  ASSERT_TRUE(w) << w.error();
  ASSERT_TRUE(page_yields(label, "document.documentElement.dataset.ready === 'true'", "true", 30s));
}

int run_command(const std::string& command) { return std::system(command.c_str()); }

// The web processes below this one, by process id.
std::vector<int> web_processes() {
  std::vector<int> found, todo{::getpid()};
  while (!todo.empty()) {
    const int pid = todo.back();
    todo.pop_back();
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      std::ifstream children(task.path() / "children");
      for (int child; children >> child;) {
        todo.push_back(child);
        std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name.starts_with("WebKitWebProces")) found.push_back(child);
      }
    }
  }
  std::ranges::sort(found);
  return found;
}

// Those running once the shell was made, before any window was.
std::vector<int> g_web_processes_at_start;

// ---- the page and the bridge ----

TEST(GtkShell, SetupRanOnceOnTheMainThread) {
  EXPECT_EQ(g_setup_calls.load(), 1);
  EXPECT_TRUE(g_setup_on_main.load());
}

TEST(GtkShell, WindowLoadsAnEmbeddedPageWithTheBridge) {
  ensure_window("it-main");
  EXPECT_TRUE(page_yields("it-main", "location.href", "\"kelvra://localhost/index.html\""));
  EXPECT_TRUE(page_yields("it-main", "kelvra.label", "\"it-main\""));
  EXPECT_TRUE(page_yields("it-main", "document.body.dataset.window", "\"it-main\""));
  // The stylesheet and the scripts came from the embedded pages too.
  EXPECT_TRUE(page_yields("it-main", "getComputedStyle(document.documentElement).fontSize", "\"14px\""));
}

TEST(GtkShell, TheLeadPageRunsInTheWebProcessStartedWithTheShell) {
  ASSERT_EQ(g_web_processes_at_start.size(), 1u) << "the web process starts with the shell, before any window";
  ensure_window("it-main");
  EXPECT_EQ(web_processes(), g_web_processes_at_start);
}

TEST(GtkShell, InvokeReturnsTheResultOrTheErrorText) {
  ensure_window("it-main");
  const std::string start = R"JS(
    window.__calls = {};
    const keep = (k) => [(v) => { window.__calls[k] = {ok: v}; }, (e) => { window.__calls[k] = {err: e}; }];
    kelvra.invoke('test_echo', {text: 'é ü € "quoted" \\ </script>', n: 5}).then(...keep('echo'));
    kelvra.invoke('test_fail', {}).then(...keep('fail'));
    kelvra.invoke('no_such_command').then(...keep('unknown'));
    kelvra.invoke('test_later', {v: [1, 2, 3]}).then(...keep('later'));
    true)JS";
  auto r = g_shell->evaluate_script("it-main", start);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(page_yields("it-main", "JSON.stringify(window.__calls.echo)",
                          R"("{\"ok\":{\"text\":\"é ü € \\\"quoted\\\" \\\\ </script>\",\"n\":5}}")", 10s));
  EXPECT_TRUE(page_yields("it-main", "JSON.stringify(window.__calls.fail)", R"("{\"err\":\"it failed on purpose\"}")",
                          10s));
  EXPECT_TRUE(page_yields("it-main", "JSON.stringify(window.__calls.unknown)",
                          R"("{\"err\":\"Command no_such_command not found\"}")", 10s));
  // Answered later from another thread.
  EXPECT_TRUE(page_yields("it-main", "JSON.stringify(window.__calls.later)", R"("{\"ok\":{\"v\":[1,2,3]}}")", 10s));
  std::lock_guard lk(g_seen.mutex);
  EXPECT_FALSE(g_seen.invoked_from.empty());
  EXPECT_EQ(g_seen.invoked_from.back(), "it-main");
}

TEST(GtkShell, EventsReachListenersOfTheirWindows) {
  ensure_window("it-main");
  ensure_window("it-other", "toast.html", shell::LogicalPosition{400, 0});
  const std::string listen = R"JS(
    window.__events = [];
    kelvra.listen('it-event', (e) => window.__events.push([e.event, e.payload]));
    true)JS";
  ASSERT_TRUE(g_shell->evaluate_script("it-main", listen));
  ASSERT_TRUE(g_shell->evaluate_script("it-other", listen));

  EXPECT_TRUE(g_shell->emit_all("it-event", R"({"a":1,"s":"x\"y"})"));
  EXPECT_TRUE(g_shell->emit_to("it-other", "it-event", "\"only other\""));
  EXPECT_FALSE(g_shell->emit_to("it-nobody", "it-event", "null"));
  EXPECT_TRUE(g_shell->emit_all("not-listened", "true"));

  EXPECT_TRUE(page_yields("it-main", "JSON.stringify(window.__events)", R"("[[\"it-event\",{\"a\":1,\"s\":\"x\\\"y\"}]]")",
                          10s));
  EXPECT_TRUE(page_yields("it-other", "JSON.stringify(window.__events)",
                          R"("[[\"it-event\",{\"a\":1,\"s\":\"x\\\"y\"}],[\"it-event\",\"only other\"]]")", 10s));
}

// A frame inside the page sees the message handler too, but only the page itself may run
// commands: a frame that posts to the handler directly gets no command run and no answer.
TEST(GtkShell, FramesInsideThePageCannotRunCommands) {
  ensure_window("it-main");
  // Two frames: one of the embedded pages, and an empty one. A script run in each frame's own
  // window posts a well-formed call straight to the handler and notes what it saw.
  const std::string start = R"JS(
    window.__frames = {};
    const post = `
      const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kelvra;
      if (h) h.postMessage({ id: 424242, command: 'test_from_frame', args: '{}' });
      parent.__frames[frameElement.name] = typeof h;`;
    const inject = (f) => {
      const s = f.contentDocument.createElement('script');
      s.textContent = post;
      f.contentDocument.documentElement.appendChild(s);
    };
    const child = document.createElement('iframe');
    child.name = 'child-page';
    child.addEventListener('load', () => inject(child));
    child.src = 'kelvra://localhost/tooltip.html';
    document.body.appendChild(child);
    const blank = document.createElement('iframe');
    blank.name = 'blank';
    document.body.appendChild(blank);
    inject(blank);
    true)JS";
  auto r = g_shell->evaluate_script("it-main", start);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(page_yields("it-main", "JSON.stringify(window.__frames)",
                          R"("{\"blank\":\"object\",\"child-page\":\"object\"}")", 10s))
      << "the frames' scripts ran and saw the handler";
  EXPECT_TRUE(page_yields("it-main", "document.querySelector('iframe[name=child-page]').contentDocument.body.dataset.page",
                          "\"tooltip\""));

  // The page's own call still works; messages arrive in order, so once it is answered the
  // frames' messages have been handled.
  ASSERT_TRUE(g_shell->evaluate_script(
      "it-main", "window.__after = null; kelvra.invoke('test_echo', {after: 1}).then((v) => { window.__after = v; }); true"));
  EXPECT_TRUE(page_yields("it-main", "JSON.stringify(window.__after)", R"("{\"after\":1}")", 10s));
  {
    std::lock_guard lk(g_seen.mutex);
    EXPECT_EQ(std::count(g_seen.invoked_commands.begin(), g_seen.invoked_commands.end(), "test_from_frame"), 0);
  }
  ASSERT_TRUE(g_shell->evaluate_script("it-main", "document.querySelectorAll('iframe').forEach((f) => f.remove()); true"));
}

TEST(GtkShell, NavigationAwayFromTheEmbeddedPagesIsRefused) {
  ensure_window("it-main");
  ASSERT_TRUE(g_shell->evaluate_script("it-main", "location.href = 'http://127.0.0.1:9/elsewhere.html'; true"));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(page_yields("it-main", "location.href", "\"kelvra://localhost/index.html\""));
  // An own page loads.
  ASSERT_TRUE(g_shell->evaluate_script("it-main", "location.href = 'kelvra://localhost/tooltip.html'; true"));
  EXPECT_TRUE(page_yields("it-main", "document.body.dataset.page", "\"tooltip\""));
  ASSERT_TRUE(g_shell->evaluate_script("it-main", "location.href = 'kelvra://localhost/index.html'; true"));
  EXPECT_TRUE(page_yields("it-main", "document.documentElement.dataset.ready === 'true' && document.body.dataset.page",
                          "\"index\""));
}

TEST(GtkShell, OverlayAttributesAndClickThrough) {
  auto a = page_window("it-overlay", "subtitles.html");
  a.transparent = true;
  a.page_transparent = true;
  a.decorations = false;
  a.always_on_top = true;
  a.skip_taskbar = true;
  a.focus = false;
  a.visible = true;
  a.position = shell::LogicalPosition{40, 600};
  auto w = g_shell->create_window(a);
  ASSERT_TRUE(w) << w.error();
  EXPECT_FALSE(g_shell->create_window(a)) << "a label is taken once";

  auto i = g_shell->inspect("it-overlay");
  ASSERT_TRUE(i) << i.error();
  EXPECT_TRUE(i->rgba_visual);
  EXPECT_FALSE(i->decorated);
  EXPECT_TRUE(i->skip_taskbar);
  EXPECT_FALSE(i->accept_focus);
  EXPECT_TRUE(i->keep_above);
  EXPECT_EQ(i->page_background, shell::kTransparent);
  EXPECT_FALSE(i->click_through);

  ASSERT_TRUE((*w)->set_ignore_cursor_events(true));
  EXPECT_TRUE(g_shell->inspect("it-overlay")->click_through);
  ASSERT_TRUE((*w)->set_ignore_cursor_events(false));
  EXPECT_FALSE(g_shell->inspect("it-overlay")->click_through);

  ASSERT_TRUE((*w)->set_page_background_color({10, 20, 30, 255}));
  EXPECT_EQ(g_shell->inspect("it-overlay")->page_background, (shell::Rgba{10, 20, 30, 255}));

  auto visible = (*w)->is_visible();
  ASSERT_TRUE(visible);
  EXPECT_TRUE(*visible);
  ASSERT_TRUE((*w)->hide());
  EXPECT_FALSE(*(*w)->is_visible());
  ASSERT_TRUE((*w)->show());

  auto scale = (*w)->scale_factor();
  ASSERT_TRUE(scale);
  EXPECT_EQ(*scale, 1.0);
  auto monitors = g_shell->monitors();
  ASSERT_TRUE(monitors);
  ASSERT_EQ(monitors->size(), 1u);
  EXPECT_EQ(monitors->front().size, (shell::PhysicalSize{1280, 800}));
}

// "it-held" is made hidden before the lead window's page has loaded (see main): its page
// waits for the window's first show, the events sent to it meanwhile wait with it, and the
// window appears once its page is there.
TEST(GtkShell, AHiddenWindowsPageWaitsForItsFirstShow) {
  ensure_window("it-main");  // the lead window's page has loaded
  auto w = g_shell->get_window("it-held");
  ASSERT_TRUE(w);
  auto held = g_shell->inspect("it-held");
  ASSERT_TRUE(held) << held.error();
  EXPECT_EQ(held->uri, "") << "no page is loaded for a window nobody showed";
  EXPECT_FALSE(*w->is_visible());

  ASSERT_TRUE(g_shell->emit_to("it-held", "show-tooltip-text", R"({"text":"first"})"));
  ASSERT_TRUE(g_shell->emit_all("hide-tooltip", "null"));
  ASSERT_TRUE(g_shell->emit_to("it-held", "show-tooltip-text", R"({"text":"last"})"));
  ASSERT_TRUE(w->show());
  EXPECT_TRUE(*w->is_visible()) << "a window asked to show counts as shown while its page loads";
  EXPECT_TRUE(page_yields("it-held", "[document.getElementById('tooltip').textContent, document.getElementById('tooltip').hidden]",
                          R"(["last",false])", 30s));
  EXPECT_EQ(g_shell->inspect("it-held")->uri, "kelvra://localhost/tooltip.html");
  EXPECT_TRUE(*w->is_visible());
  ASSERT_TRUE(w->hide());
  EXPECT_FALSE(*w->is_visible());
}

TEST(GtkShell, DestroyRemovesTheWindow) {
  auto w = g_shell->create_window(page_window("it-doomed", "tooltip.html"));
  ASSERT_TRUE(w) << w.error();
  ASSERT_TRUE((*w)->destroy());
  EXPECT_EQ(g_shell->get_window("it-doomed"), nullptr);
  EXPECT_FALSE((*w)->show()) << "a destroyed window refuses requests";
  // The label is free again.
  auto again = g_shell->create_window(page_window("it-doomed", "tooltip.html"));
  ASSERT_TRUE(again) << again.error();
  ASSERT_TRUE((*again)->destroy());
}

// ---- main thread ----

TEST(GtkShell, RunOnMainIsInlineOnTheMainThread) {
  auto r = g_shell->run_on_main([] {
    // A blocking call made on the main thread itself runs at once instead of waiting for it.
    return g_shell->run_on_main([] { return g_shell->is_main_thread() ? 7 : -1; });
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 7);
  EXPECT_FALSE(g_shell->is_main_thread());
}

// ---- single instance ----

int run_self(std::vector<std::string>& args);

// Starts this program again as another start of the program named app_id, which expects to
// end up in the role given ("primary" or "secondary"); its exit status, or -1.
int start_again(std::vector<std::string>& args, const std::string& role, const std::string& app_id,
                std::vector<std::string> extra = {}) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  args = {self, "--start-as", role, app_id};
  args.insert(args.end(), extra.begin(), extra.end());
  return run_self(args);
}

// Runs this program again with args (args[0] is this program); its exit status, or -1.
int run_self(std::vector<std::string>& args) {
  const std::string& self = args.front();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The web engine started ahead of the shell for another data folder is not the shell's: the
// shell makes its own, and its pages load there.
TEST(GtkShell, AnEngineStartedForAnotherFolderIsNotTakenOver) {
  std::vector<std::string> args{std::filesystem::read_symlink("/proc/self/exe").string(), "--engine-elsewhere"};
  EXPECT_EQ(run_self(args), 0);
}

TEST(GtkShell, SecondStartReachesTheRunningInstance) {
  std::vector<std::string> args;
  EXPECT_EQ(start_again(args, "secondary", g_app_id, {"--toggle", "é ü €", ""}), 0)
      << "the second start hands over and ends";

  ASSERT_TRUE(g_seen.wait([] { return !g_seen.second_starts.empty(); }));
  std::lock_guard lk(g_seen.mutex);
  EXPECT_EQ(g_seen.second_starts.back(), args);
  EXPECT_EQ(g_seen.second_cwds.back(), std::filesystem::current_path().string());
}

// Abstract socket names are one namespace for every user: another user who takes the name a
// guard there would use must not keep the program from starting.
TEST(GtkShell, AnotherUsersSocketDoesNotKeepTheProgramFromStarting) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const std::string app_id = g_app_id + "-squatted";
  const std::string name = app_id + "-single-instance-" + std::to_string(::geteuid());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(name.size() + 1, sizeof address.sun_path);
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t squatter = ::fork();
  ASSERT_GE(squatter, 0);
  if (squatter == 0) {
    // Async-signal-safe calls only: this process has threads.
    ::close(ready[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 || ::listen(fd, 4) != 0) ::_exit(11);
    (void)!::write(ready[1], "r", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the other user holds the name";
  ::close(ready[0]);

  std::vector<std::string> args;
  EXPECT_EQ(start_again(args, "primary", app_id), 0);
  ::kill(squatter, SIGKILL);
  ::waitpid(squatter, nullptr, 0);
}

// A connection that says nothing is dropped after two seconds.
TEST(GtkShell, ASilentConnectionIsDropped) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  ASSERT_NE(runtime, nullptr);
  const std::string path = std::string(runtime) + "/" + g_app_id + ".sock";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size() + 1, sizeof address.sun_path);
  std::strcpy(address.sun_path, path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  const auto start = std::chrono::steady_clock::now();
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 8000), 1);
  char buf[4];
  EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 0);
  const auto waited = std::chrono::steady_clock::now() - start;
  ::close(fd);
  EXPECT_GT(waited, 1500ms);
  EXPECT_LT(waited, 5s);
}

// ---- global shortcut ----

TEST(GtkShell, ShortcutPressedThroughTheXServer) {
  auto sc = shell::parse_shortcut("Ctrl+Shift+Space");
  ASSERT_TRUE(sc);
  auto& shortcuts = g_shell->shortcuts();
  ASSERT_TRUE(shortcuts.register_shortcut(*sc));
  EXPECT_FALSE(shortcuts.register_shortcut(*sc)) << "registered twice";
  EXPECT_TRUE(shortcuts.is_registered(*sc));

  {
    std::lock_guard lk(g_seen.mutex);
    g_seen.shortcut_events.clear();
  }
  ASSERT_EQ(run_command("xdotool key ctrl+shift+space"), 0);
  ASSERT_TRUE(g_seen.wait([] { return g_seen.shortcut_events.size() >= 2; }));
  {
    std::lock_guard lk(g_seen.mutex);
    EXPECT_EQ(g_seen.shortcut_events, (std::vector<ShortcutState>{ShortcutState::Pressed, ShortcutState::Released}));
    g_seen.shortcut_events.clear();
  }

  // Held down, the key repeats; the handler hears one press and one release.
  ASSERT_EQ(run_command("xdotool keydown ctrl+shift+space sleep 0.9 keyup space keyup shift keyup ctrl"), 0);
  ASSERT_TRUE(g_seen.wait([] { return g_seen.shortcut_events.size() >= 2; }));
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard lk(g_seen.mutex);
    EXPECT_EQ(g_seen.shortcut_events, (std::vector<ShortcutState>{ShortcutState::Pressed, ShortcutState::Released}));
    g_seen.shortcut_events.clear();
  }

  // Another combination of the same key is not the shortcut.
  ASSERT_EQ(run_command("xdotool key ctrl+space"), 0);
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(shortcuts.unregister_shortcut(*sc));
  ASSERT_EQ(run_command("xdotool key ctrl+shift+space"), 0);
  std::this_thread::sleep_for(300ms);
  std::lock_guard lk(g_seen.mutex);
  EXPECT_TRUE(g_seen.shortcut_events.empty());
}

// ---- tray ----

// A desktop's view of the tray menu: (label, enabled) per item, "-" for separators, read
// from the indicator's exported menu over a bus connection of its own.
class MenuReader {
 public:
  MenuReader() {
    GError* error = nullptr;
    GDBusConnection* own = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (own) {
      owner_ = g_dbus_connection_get_unique_name(own);
      g_object_unref(own);
    }
    const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address) {
      connection_ = g_dbus_connection_new_for_address_sync(
          address,
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
    }
    if (error) {
      error_ = error->message;
      g_error_free(error);
    }
  }
  ~MenuReader() {
    if (connection_) g_object_unref(connection_);
  }
  bool ok() const { return connection_ && !owner_.empty(); }
  const std::string& error() const { return error_; }

  // The menu's object path, from the item's "Menu" property.
  std::string menu_path(const std::string& tray_id) {
    std::string item = "/org/ayatana/NotificationItem/" + tray_id;
    for (auto& c : item)
      if (c == '-') c = '_';
    GVariant* r = call(item, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
    if (!r) return {};
    GVariant* inner = nullptr;
    g_variant_get(r, "(v)", &inner);
    std::string path = g_variant_get_string(inner, nullptr);
    g_variant_unref(inner);
    g_variant_unref(r);
    return path;
  }

  struct Entry {
    int id;
    std::string text;
  };

  std::vector<Entry> layout(const std::string& path) {
    std::vector<Entry> out;
    const char* props[] = {"label", "enabled", "type", nullptr};
    GVariant* r = call(path, "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii^as)", 0, -1, props));
    if (!r) return out;
    guint revision = 0;
    GVariant* root = nullptr;
    g_variant_get(r, "(u@(ia{sv}av))", &revision, &root);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      gint32 id = 0;
      GVariant* properties = nullptr;
      g_variant_get_child(child, 0, "i", &id);
      properties = g_variant_get_child_value(child, 1);
      const char* type = nullptr;
      const char* label = nullptr;
      gboolean enabled = TRUE;  // dbusmenu leaves default values out
      g_variant_lookup(properties, "type", "&s", &type);
      g_variant_lookup(properties, "label", "&s", &label);
      g_variant_lookup(properties, "enabled", "b", &enabled);
      std::string text = type && std::string(type) == "separator" ? "-" : std::string(label ? label : "") + (enabled ? "" : " (disabled)");
      out.push_back({id, text});
      g_variant_unref(properties);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(r);
    return out;
  }

  bool click(const std::string& path, int id) {
    GVariant* r = call(path, "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", id, "clicked", g_variant_new_string(""), 0u));
    if (r) g_variant_unref(r);
    return r != nullptr;
  }

 private:
  GVariant* call(const std::string& path, const char* interface, const char* method, GVariant* args) {
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_sync(connection_, owner_.c_str(), path.c_str(), interface, method, args, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (error) {
      error_ = error->message;
      g_error_free(error);
    }
    return r;
  }

  GDBusConnection* connection_ = nullptr;
  std::string owner_;
  std::string error_;
};

std::vector<std::string> texts(const std::vector<MenuReader::Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.text);
  return out;
}

TEST(GtkShell, TrayMenuAsTheDesktopSeesIt) {
  using shell::MenuItem;
  using shell::MenuSeparator;
  shell::TrayConfig config;
  config.id = "kelvra-it-tray";
  config.icon_png = kelvra::testing::tiny_png();
  config.menu = {MenuItem{"first", "First Item", true}, MenuSeparator{}, MenuItem{"second", "Second Item", false},
                 MenuItem{"quit", "Quit", true}};
  config.menu_on_left_click = false;
  auto tray = g_shell->create_tray(
      config,
      [](const shell::TrayMenuEvent& e) {
        std::lock_guard lk(g_seen.mutex);
        g_seen.menu_choices.push_back(e.id);
        g_seen.notify();
      },
      [](const shell::TrayIconEvent&) {});
  ASSERT_TRUE(tray) << tray.error();
  EXPECT_EQ(g_shell->tray_by_id("kelvra-it-tray"), *tray);
  EXPECT_FALSE((*tray)->set_icon({1, 2, 3})) << "bytes that are no image";
  EXPECT_TRUE((*tray)->set_icon(kelvra::testing::tiny_png()));
  // The indicator is made once the lead page has loaded, with the menu and icon given so far.
  ensure_window("it-main");

  MenuReader reader;
  ASSERT_TRUE(reader.ok()) << reader.error();
  std::string path;
  for (int i = 0; i < 100 && path.empty(); ++i) {
    path = reader.menu_path("kelvra-it-tray");
    if (path.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(path.empty()) << reader.error();

  auto read_until = [&](const std::vector<std::string>& wanted) {
    std::vector<std::string> got;
    for (int i = 0; i < 100; ++i) {
      got = texts(reader.layout(path));
      if (got == wanted) break;
      std::this_thread::sleep_for(50ms);
    }
    return got;
  };
  EXPECT_EQ(read_until({"First Item", "-", "Second Item (disabled)", "Quit"}),
            (std::vector<std::string>{"First Item", "-", "Second Item (disabled)", "Quit"}));

  // A refreshed menu replaces the old one, labels and enabled states included.
  ASSERT_TRUE((*tray)->set_menu({MenuItem{"first", "Renamed", false}, MenuItem{"second", "Second Item", true},
                                 MenuSeparator{}, MenuItem{"quit", "Quit", true}}));
  const std::vector<std::string> refreshed{"Renamed (disabled)", "Second Item", "-", "Quit"};
  EXPECT_EQ(read_until(refreshed), refreshed);

  // Choosing an item over D-Bus reaches the menu handler with the item's id.
  auto entries = reader.layout(path);
  ASSERT_EQ(entries.size(), 4u);
  ASSERT_TRUE(reader.click(path, entries[1].id)) << reader.error();
  ASSERT_TRUE(g_seen.wait([] { return !g_seen.menu_choices.empty(); }));
  std::lock_guard lk(g_seen.mutex);
  EXPECT_EQ(g_seen.menu_choices, (std::vector<std::string>{"second"}));
}

// ---- the screen ----

TEST(GtkShell, ScreenshotOfTheScreen) {
  ensure_window("it-main");
  ensure_window("it-other", "toast.html", shell::LogicalPosition{400, 0});
  std::this_thread::sleep_for(300ms);
  const std::filesystem::path shot = std::filesystem::path(KELVRA_BINARY_DIR) / "shell-integration.png";
  std::filesystem::remove(shot);
  ASSERT_EQ(run_command("import -window root '" + shot.string() + "'"), 0);
  EXPECT_GT(std::filesystem::file_size(shot), 1000u);
}

// ---- under a window manager ----

// Its own ctest entry runs it under openbox (tests/env/with_window_manager.sh); without a
// manager it has nothing to show.
bool window_manager_running() {
  return run_command("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'") == 0;
}

// Where the window titled `title` lies in the stack: the line of the window tree, from the top
// of the stack down, on which it first appears (a managed window appears inside its frame).
std::optional<std::size_t> stack_place(const std::string& title) {
  FILE* tree = ::popen("xwininfo -root -tree", "r");
  if (!tree) return std::nullopt;
  std::optional<std::size_t> place;
  char line[1024];
  for (std::size_t n = 0; std::fgets(line, sizeof line, tree); ++n) {
    if (!place && std::strstr(line, ("\"" + title + "\"").c_str())) place = n;
  }
  ::pclose(tree);
  return place;
}

TEST(GtkShellUnderWindowManager, AClickThroughOverlayPassesClicksBelowAndStaysOnTop) {
  if (!window_manager_running()) GTEST_SKIP() << "no window manager on this display";
  // A managed window below, framed by the manager, that counts the clicks it gets.
  auto below = page_window("it-wm-below", "toast.html");
  below.position = shell::LogicalPosition{0, 0};
  below.inner_size = {1200, 740};
  ASSERT_TRUE(g_shell->create_window(below));
  ASSERT_TRUE(page_yields("it-wm-below", "document.documentElement.dataset.ready === 'true'", "true", 30s));
  ASSERT_TRUE(page_yields("it-wm-below",
                          "(window.__hits = window.__hits || 0, document.addEventListener('mousedown', "
                          "function () { window.__hits += 1; }), true)",
                          "true"));

  // The overlay as the subtitle bar is made: hidden, shown (it appears once its page has
  // loaded), made click-through at once, then placed.
  auto overlay = page_window("it-wm-overlay", "subtitles.html");
  overlay.visible = false;
  overlay.transparent = true;
  overlay.page_transparent = true;
  overlay.decorations = false;
  overlay.resizable = false;
  overlay.always_on_top = true;
  overlay.skip_taskbar = true;
  overlay.focus = false;
  overlay.inner_size = {800, 120};
  overlay.position = shell::LogicalPosition{240, 600};
  auto w = g_shell->create_window(overlay);
  ASSERT_TRUE(w) << w.error();
  ASSERT_TRUE((*w)->show());
  ASSERT_TRUE((*w)->set_ignore_cursor_events(true));
  ASSERT_TRUE((*w)->set_position(shell::LogicalPosition{240, 600}));
  ASSERT_TRUE(page_yields("it-wm-overlay", "document.documentElement.dataset.ready === 'true'", "true", 30s));
  std::this_thread::sleep_for(500ms);

  const auto overlay_on_top = [] {
    const auto top = stack_place("integration it-wm-overlay");
    const auto other = stack_place("integration it-wm-below");
    return top && other && *top < *other;
  };
  EXPECT_TRUE(overlay_on_top()) << "the overlay is above the managed window";

  // A click in the middle of the overlay lands on the window below it; the manager then
  // raises that window, and the overlay goes back on top.
  ASSERT_EQ(run_command("xdotool mousemove 640 660 click 1"), 0);
  EXPECT_TRUE(page_yields("it-wm-below", "window.__hits", "1", 5s)) << "the click went to the overlay's frame";
  bool back_on_top = false;
  for (int i = 0; i < 50 && !back_on_top; ++i) {
    std::this_thread::sleep_for(100ms);
    back_on_top = overlay_on_top();
  }
  EXPECT_TRUE(back_on_top) << "the overlay stays above the window that was raised";
  ASSERT_EQ(run_command("xdotool click 1"), 0);
  EXPECT_TRUE(page_yields("it-wm-below", "window.__hits", "2", 5s));
  ASSERT_TRUE((*w)->destroy());
}

// ---- the program around the tests ----

// Another start (see start_again): claims the instance of the program named argv[3] with its
// whole command line; 0 when it ends up in the role argv[2] names.
int start_as(int argc, char** argv) {
  if (argc < 4) return 5;
  gtk::GtkShellConfig config;
  config.app_id = argv[3];
  auto s = gtk::make_gtk_shell(config);
  if (!s) {
    fprintf(stderr, "another start: %s\n", s.error().c_str());
    return 2;
  }
  std::vector<std::string> args(argv, argv + argc);
  auto role = (*s)->claim_single_instance(args, [](std::vector<std::string>, std::string) {});
  if (!role) {
    fprintf(stderr, "another start: %s\n", role.error().c_str());
    return 3;
  }
  const auto wanted = std::string(argv[2]) == "primary" ? shell::InstanceRole::Primary : shell::InstanceRole::Secondary;
  return *role == wanted ? 0 : 4;
}

// Starts the web engine with another data folder than the shell's, then the shell with a lead
// window: 0 once the window's page has loaded with its bridge, 2 and 3 when the engine or the
// shell could not start, 4 when the page did not load in time.
int engine_elsewhere() {
  const std::string app_id = g_app_id + "-elsewhere";
  const auto folder = std::filesystem::temp_directory_path() / app_id;
  if (!gtk::start_web_engine(app_id, folder)) return 2;
  gtk::GtkShellConfig config;
  config.app_id = app_id;
  config.pages = kelvra::dist::embedded_pages();
  config.lead_window = "it-lead";
  config.windows = {page_window("it-lead")};
  std::shared_ptr<gtk::GtkShell> made;
  std::thread checker;
  config.page_loaded = [&made, &checker](const std::string&) {
    if (checker.joinable()) return;
    // The page was served through the scheme of the shell's own engine; its bridge answers.
    checker = std::thread([&made] {
      const auto label = made->evaluate_script("it-lead", "kelvra.label");
      made->exit(label && *label == "\"it-lead\"" ? 0 : 5);
    });
  };
  auto shell = gtk::make_gtk_shell(std::move(config));
  if (!shell) return 3;
  made = *shell;
  g_timeout_add_seconds(60, [](gpointer data) -> gboolean {
    static_cast<gtk::GtkShell*>(data)->exit(4);
    return G_SOURCE_REMOVE;
  }, made.get());
  const int rc = made->run();
  if (checker.joinable()) checker.join();
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return rc;
}

void install_commands(gtk::GtkShell& s) {
  s.set_invoke_handler([](Invocation inv) -> bool {
    {
      std::lock_guard lk(g_seen.mutex);
      g_seen.invoked_from.push_back(inv.window_label);
      g_seen.invoked_commands.push_back(inv.command);
    }
    if (inv.command == "test_echo") {
      inv.resolver.resolve(inv.args_json);
      return true;
    }
    if (inv.command == "test_fail") {
      inv.resolver.reject_text("it failed on purpose");
      return true;
    }
    if (inv.command == "test_later") {
      std::thread([inv = std::move(inv)] {
        std::this_thread::sleep_for(50ms);
        inv.resolver.resolve(inv.args_json);
      }).detach();
      return true;
    }
    return false;
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--start-as") return start_as(argc, argv);
  if (argc >= 2 && std::string(argv[1]) == "--engine-elsewhere") return engine_elsewhere();
  testing::InitGoogleTest(&argc, argv);

  gtk::GtkShellConfig config;
  config.app_id = g_app_id;
  config.pages = kelvra::dist::embedded_pages();
  config.lead_window = "it-main";
  auto held = page_window("it-held", "tooltip.html");
  held.visible = false;
  config.windows = {held};
  // As the program does: the web engine starts ahead of the shell, which takes it over.
  if (auto started = gtk::start_web_engine(config.app_id, config.web_data_dir); !started) {
    fprintf(stderr, "cannot start the web engine: %s\n", started.error().c_str());
    return 1;
  }
  auto made = gtk::make_gtk_shell(config);
  if (!made) {
    fprintf(stderr, "cannot start the GTK shell: %s\n", made.error().c_str());
    return 1;
  }
  g_shell = *made;
  g_web_processes_at_start = web_processes();
  // The web process is forked with the shell; on a busy machine the name that tells it apart
  // comes a moment later, with its exec. No window is made meanwhile.
  for (int i = 0; i < 200 && g_web_processes_at_start.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    g_web_processes_at_start = web_processes();
  }
  install_commands(*g_shell);
  g_shell->shortcuts().set_handler([](const Shortcut&, ShortcutState state) {
    std::lock_guard lk(g_seen.mutex);
    g_seen.shortcut_events.push_back(state);
    g_seen.notify();
  });
  std::vector<std::string> args(argv, argv + argc);
  auto role = g_shell->claim_single_instance(args, [](std::vector<std::string> a, std::string cwd) {
    std::lock_guard lk(g_seen.mutex);
    g_seen.second_starts.push_back(std::move(a));
    g_seen.second_cwds.push_back(std::move(cwd));
    g_seen.notify();
  });
  if (!role || *role != shell::InstanceRole::Primary) {
    fprintf(stderr, "this test must be the first instance\n");
    return 1;
  }

  const int rc = kelvra::testing::run_tests_in_shell(*g_shell, [](shell::Shell& s) {
    ++g_setup_calls;
    g_setup_on_main = s.is_main_thread();
  });
  g_shell.reset();
  return rc;
}
