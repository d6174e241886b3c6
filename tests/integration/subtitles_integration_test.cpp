// Live subtitles end to end: switched on through the dispatcher in the real GTK shell, with
// the real speech engine and its built-in English model, against a private PulseAudio
// server. A sentence played to the speakers appears in the subtitle page; the bar stays
// above other windows, has no taskbar entry, and lets a click through to the test's own
// window below it.
//
// Runs under tests/env/with_display.sh and tests/env/with_pulseaudio.sh (no window manager:
// the X server's own stacking and input shapes decide). GTK owns the main thread; the test
// runs on a second thread. Leaves pages-subtitles.png in the build folder.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/dispatcher.hpp"
#include "app_state/app_state.hpp"
#include "commands/windows.hpp"
#include "core/slot.hpp"
#include "core/tasks.hpp"
#include "dist/embedded_pages.hpp"
#include "json/reader.hpp"
#include "models/model_services.hpp"
#include "paths/app_paths.hpp"
#include "speech-engine/default_model.hpp"
#include "speech_audio.hpp"
#include "state/preferences.hpp"
#include "support/gtk_test_run.hpp"
#include "window-shell/gtk/gtk_shell.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace shell = kelvra::shell;

namespace {

std::shared_ptr<shell::gtk::GtkShell> g_shell;
std::shared_ptr<kelvra::app_state::AppState> g_state;

std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

::testing::AssertionResult yields(const std::string& label, const std::string& script, const std::string& wanted,
                                  std::chrono::milliseconds limit = 30s) {
  return kelvra::testing::page_yields(*g_shell, label, script, wanted, limit);
}

// Invokes a command from the page of the window, as the page's own script would; the answer
// as {"ok": value} or {"err": text}.
std::string invoke_from(const std::string& label, const std::string& command) {
  const std::string script = "window.__answers = window.__answers || {};"
                             "kelvra.invoke('" + command + "').then("
                             "(v) => { window.__answers['" + command + "'] = {ok: v}; },"
                             "(e) => { window.__answers['" + command + "'] = {err: e}; }); true";
  auto started = g_shell->evaluate_script(label, script);
  if (!started) return "error: " + started.error();
  if (!yields(label, "window.__answers['" + command + "'] !== undefined", "true", 60s)) return "no answer";
  auto r = g_shell->evaluate_script(label, "JSON.stringify(window.__answers['" + command + "'])");
  if (!r) return "error: " + r.error();
  auto text = kelvra::json::parse(*r);
  return text && text->is_string() ? text->get<std::string>() : *r;
}

struct Geometry {
  long x = 0, y = 0, width = 0, height = 0;
};

// The visible window of that exact title, as xdotool finds it.
std::optional<std::pair<std::string, Geometry>> find_window(const std::string& title) {
  for (int i = 0; i < 100; ++i) {
    std::istringstream ids(output_of("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null"));
    std::string id;
    if (std::getline(ids, id) && !id.empty()) {
      std::map<std::string, long> g;
      std::istringstream lines(output_of("xdotool getwindowgeometry --shell " + id + " 2>/dev/null"));
      for (std::string line; std::getline(lines, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) {
          const std::string key = line.substr(0, eq);
          if (key == "X" || key == "Y" || key == "WIDTH" || key == "HEIGHT") g[key] = std::stol(line.substr(eq + 1));
        }
      }
      if (g.size() == 4) return std::pair{id, Geometry{g["X"], g["Y"], g["WIDTH"], g["HEIGHT"]}};
    }
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

const std::string kShownText = "document.getElementById('lines').textContent";

TEST(SubtitlesOnScreen, SpeechFromTheSpeakersAppearsInAClickThroughBarAboveTheOtherWindows) {
  const auto& rec = kelvra::testing::spoken_sentences(1.0);
  ASSERT_FALSE(rec.samples.empty());

  // The test's own window, under where the bar will be: it counts the clicks it receives.
  shell::WindowAttributes below;
  below.label = "it-below";
  below.page = "tooltip.html";
  below.title = "Below";
  below.inner_size = {1280, 800};
  below.position = shell::LogicalPosition{0, 0};
  below.decorations = false;
  ASSERT_TRUE(g_shell->create_window(below));
  ASSERT_TRUE(yields("it-below", "document.documentElement.dataset.ready === 'true'", "true"));
  ASSERT_TRUE(g_shell->evaluate_script(
      "it-below", "window.__clicks = 0; document.addEventListener('mousedown', () => { window.__clicks++; }); true"));
  ASSERT_TRUE(find_window("Below"));

  EXPECT_EQ(invoke_from("it-below", "start_subtitles"), R"({"ok":null})");
  ASSERT_TRUE(yields("subtitles", "document.documentElement.dataset.ready === 'true'", "true"));
  EXPECT_TRUE(yields("subtitles", "document.getElementById('label').textContent", "\"English · Custom\""));

  // Placed on the 1280 x 800 screen under the pointer: 800 x 120, centred, its top 270 above
  // the bottom edge.
  auto found = find_window("Subtitles");
  ASSERT_TRUE(found) << "no visible subtitles window";
  const auto& [id, g] = *found;
  EXPECT_EQ(g.width, 800);
  EXPECT_EQ(g.height, 120);
  EXPECT_EQ(g.x, 240);
  EXPECT_EQ(g.y, 530);
  const std::string states = output_of("xprop -id " + id + " _NET_WM_STATE");
  EXPECT_NE(states.find("_NET_WM_STATE_ABOVE"), std::string::npos) << states;
  EXPECT_NE(states.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << states;

  // A click at the bar's centre reaches the window below it.
  const std::string click = "xdotool mousemove " + std::to_string(g.x + g.width / 2) + " " +
                            std::to_string(g.y + g.height / 2) + " click 1";
  ASSERT_EQ(std::system(click.c_str()), 0);
  EXPECT_TRUE(yields("it-below", "window.__clicks", "1", 5s));

  // "the weather is nice today" to the speakers, whose monitor is the system audio.
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(kelvra::testing::play_sentence(rec, 2));
  const auto played = std::chrono::steady_clock::now();
  std::string shown;
  bool in_time = false;
  while (std::chrono::steady_clock::now() < played + 3s) {
    auto r = g_shell->evaluate_script("subtitles", kShownText);
    shown = r ? *r : "";
    if (kelvra::testing::words_found(shown, {"weather", "nice", "today"}) >= 2) {
      in_time = true;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(in_time) << "shown 3 s after the sentence ended: " << shown;

  // The screenshot, once the final line is in.
  (void)yields("subtitles", "document.querySelectorAll('.subtitle-line.final').length > 0", "true", 20s);
  const fs::path shot = fs::path(KELVRA_BINARY_DIR) / "pages-subtitles.png";
  fs::remove(shot);
  const std::string grab = "import -window root -crop " + std::to_string(g.width) + "x" + std::to_string(g.height) + "+" +
                           std::to_string(g.x) + "+" + std::to_string(g.y) + " +repage '" + shot.string() + "'";
  EXPECT_EQ(std::system(grab.c_str()), 0) << grab;
  EXPECT_TRUE(fs::exists(shot));

  // Off again: the recording of the session, the bar hidden.
  const std::string stopped = invoke_from("it-below", "stop_subtitles");
  auto answer = kelvra::json::parse(stopped);
  ASSERT_TRUE(answer && answer->contains("ok")) << stopped;
  const auto paths = answer->at("ok").at("audio_paths");
  ASSERT_EQ(paths.size(), 1u) << stopped;
  EXPECT_TRUE(fs::exists(paths.at(0).get<std::string>()));
  EXPECT_TRUE(answer->at("ok").at("speaker_turns_path").is_null());
  EXPECT_FALSE(g_state->subtitles_active.load());
  EXPECT_TRUE(yields("subtitles", "document.visibilityState", "\"hidden\"", 10s) ||
              output_of("xdotool search --onlyvisible --name '^Subtitles$' 2>/dev/null").empty());
}

// What the page makes of the service's events: the last two final lines, one partial line per
// side styled apart and replaced by its final text, the user's own side marked, a new start
// clearing the bar.
TEST(SubtitlesOnScreen, ThePageKeepsTheLastLinesAndSetsPartialTextApart) {
  ASSERT_TRUE(yields("subtitles", "document.documentElement.dataset.ready === 'true'", "true"));
  const std::string shown =
      "Array.from(document.querySelectorAll('.subtitle-line')).map((e) => e.className + ':' + e.textContent).join('|')";
  ASSERT_TRUE(g_shell->emit_all("subtitles-toggle", "true"));
  EXPECT_TRUE(yields("subtitles", shown, "\"\""));
  ASSERT_TRUE(g_shell->emit_all("subtitle-remote-partial", "\"good morn\""));
  EXPECT_TRUE(yields("subtitles", shown, "\"subtitle-line remote partial:good morn\""));
  ASSERT_TRUE(g_shell->emit_all("subtitle-local-partial", "\"hi\""));
  ASSERT_TRUE(g_shell->emit_all("subtitle-remote-transcript", R"({"text":"good morning"})"));
  EXPECT_TRUE(yields("subtitles", shown,
                     "\"subtitle-line remote final:good morning|subtitle-line local partial:hi\""));
  ASSERT_TRUE(g_shell->emit_all("subtitle-local-transcript", R"({"text":"hi there"})"));
  ASSERT_TRUE(g_shell->emit_all("subtitle-remote-transcript", R"({"text":"how are you"})"));
  EXPECT_TRUE(yields("subtitles", shown,
                     "\"subtitle-line local final:hi there|subtitle-line remote final:how are you\""));
  EXPECT_TRUE(yields("subtitles", "document.getElementById('placeholder').hidden", "true"));
  ASSERT_TRUE(g_shell->emit_all("subtitles-toggle", "true"));
  EXPECT_TRUE(yields("subtitles", shown, "\"\""));
  EXPECT_TRUE(yields("subtitles", "document.getElementById('placeholder').hidden", "false"));
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (fs::exists(kelvra::paths::app_data_dir())) {
    std::fprintf(stderr, "the data root is not new: %s\n", kelvra::paths::app_data_dir().c_str());
    return 1;
  }
  auto laid_out = kelvra::speech_engine::install_default_model(kelvra::paths::app_paths().models_dir);
  if (!laid_out) {
    std::fprintf(stderr, "cannot lay out the built-in model: %s\n", laid_out.error().c_str());
    return 1;
  }

  shell::gtk::GtkShellConfig config;
  config.app_id = "kelvra-subtitles-it-" + std::to_string(::getpid());
  config.pages = kelvra::dist::embedded_pages();
  config.web_data_dir = kelvra::paths::app_data_dir() / "EBWebView";
  auto made = shell::gtk::make_gtk_shell(std::move(config));
  if (!made) {
    std::fprintf(stderr, "cannot start the GTK shell: %s\n", made.error().c_str());
    return 1;
  }
  g_shell = *made;

  g_state = kelvra::app_state::AppState::create();
  g_shell->state().manage(g_state);
  g_shell->state().manage<kelvra::models::ModelServices>(std::make_shared<kelvra::models::InstalledModels>());
  *g_state->current_model.acquire() = "tolva-" + std::string(kelvra::speech_engine::kDefaultModelStem);
  g_state->prefs_vad->acquire()->vad_enabled = false;
  g_shell->set_invoke_handler(kelvra::app::make_invoke_handler(g_shell));

  const int rc = kelvra::testing::run_tests_in_shell(*g_shell);
  *g_state->meeting_mode_active->acquire() = false;
  g_state->subtitles_active = false;
  (void)kelvra::core::shutdown_runtime(std::chrono::seconds(5));
  g_shell->set_invoke_handler({});
  g_shell.reset();
  return rc;
}
