// Live subtitles switched on and off through the dispatcher, over scripted capture devices,
// the scripted speech engine and the headless shell: alone, next to a meeting and after the
// meeting has gone, the refusals, and the toggle's toasts.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/dispatcher.hpp"
#include "app/mode_ui.hpp"
#include "app/tray.hpp"
#include "app_state/app_state.hpp"
#include "audio/audio_host.hpp"
#include "audio/dual_audio_capturer.hpp"
#include "audio/recording_service.hpp"
#include "core/tasks.hpp"
#include "json/json.hpp"
#include "live/subtitles.hpp"
#include "live/uts.hpp"
#include "models/model_services.hpp"
#include "paths/app_paths.hpp"
#include "recognizers/transcriber_pool.hpp"
#include "state/preferences.hpp"
#include "support/capture_helpers.hpp"
#include "support/fake_audio_host.hpp"
#include "support/fake_model_services.hpp"
#include "support/fake_speech_engine.hpp"
#include "support/temp_data_root.hpp"
#include "window-shell/headless/headless_shell.hpp"

namespace fe = kelvra::testing::fake_engine;
using namespace std::chrono_literals;

namespace kelvra::live {
namespace {

using testing::eventually;
using Lines = std::vector<std::string>;

// The stop command's whole reply when there was no service to stop. It is compared as text, so the
// order of the keys and the missing spaces count as well as the values.
const std::string kNothing = R"({"audio_paths":[],"speaker_turns_path":null,"corrected_transcript_path":null})";

// Commands go through the real dispatcher by call(), and the tests then read what the headless
// shell recorded and what the shared state holds. meeting() and start_service() stand for the
// meeting's side, so the tests can put a service under the subtitles without running a whole
// meeting.
class Subtitles : public ::testing::Test {
 protected:
  Subtitles() {
    // The scripted engine's state lives outside the fixture, so it is cleared before a test can
    // build on what an earlier one left.
    fe::reset();
    host = std::make_shared<testing::FakeAudioHost>();
    host->add_input({.name = "Mic", .default_config = platform::AudioConfig{1, 16000}});
    host->add_output({.name = "Speakers", .default_config = platform::AudioConfig{1, 16000}});
    host->set_default_input("Mic");
    host->set_default_output("Speakers");
    // The host is installed for the whole process, not for this shell. It has to be in place
    // before a service opens devices, and the destructor takes it out again.
    audio::install_audio_host(host);

    const auto asr = paths::app_data_dir() / "models" / "asr";
    std::filesystem::create_directories(asr);
    // The file's name is the one the model's last field gives below, and it lies in the models
    // folder under the test's own data root. Its content is a mere placeholder, since the engine
    // is scripted.
    std::ofstream(asr / "test-en.data") << "model";
    recognizers::ModelInfo model{"tolva-test-en", "Test", records::ModelType::StreamingTransducer, "en", "",
                                 "test-en.data"};
    shell->state().manage<models::ModelServices>(std::make_shared<testing::OneModel>(model));
    *state->current_model.acquire() = model.id;
    state->prefs_vad->acquire()->vad_enabled = false;
    state->prefs_audio->acquire()->enable_software_aec_meetings = false;
    shell->state().manage(state);
    app::register_mode_ui(*shell);
    shell->set_invoke_handler(app::make_invoke_handler(shell));
  }
  // Both flags go down before the service is stopped, so neither a meeting nor the subtitles still
  // ask for it. The host and the shell are let go only after that, because running tasks may still
  // use them.
  ~Subtitles() override {
    *state->meeting_mode_active->acquire() = false;
    state->subtitles_active = false;
    (void)core::spawn([this]() { return live::stop_uts_thread(state); }).wait();
    // A task that outlived the stop could still post to the shell or reach the host, so the count
    // must fall to zero before the drain and before the host is removed.
    EXPECT_TRUE(eventually([] { return core::runtime().live_tasks() == 0; }));
    shell->drain();
    audio::install_audio_host(nullptr);
  }

  // Blocks for the reply and then drains the shell, so that work the command queued there is done
  // before a test looks at events or windows.
  shell::headless::InvokeReply call(std::string command) {
    auto reply = shell->invoke("main", std::move(command)).get();
    shell->drain();
    return reply;
  }
  // Sets the flag alone and starts nothing. Its value when the service starts decides the
  // recording's name: "meeting_" when set, "subtitle_" when only the subtitles run.
  void meeting(bool on) { *state->meeting_mode_active->acquire() = on; }
  // Starts the service directly, past the dispatcher and its subtitles command. The outer value()
  // unwraps the finished task, and what is returned is the service's own success or error text.
  std::expected<void, std::string> start_service() {
    return core::spawn([this]() { return live::start_uts(shell, state); }).wait().value();
  }
  // Keeps the shell's order across all the names asked for, so a test can check which of two
  // different events came first. An event sent to one window gets its label in front, as in
  // "toast:show-dictation-toast {...}"; one without a label starts with its name, as in
  // "subtitles-toggle true".
  Lines events(const Lines& only) const {
    Lines out;
    for (const auto& e : shell->events())
      if (std::find(only.begin(), only.end(), e.event) != only.end())
        out.push_back((e.label ? *e.label + ":" : std::string()) + e.event + " " + e.payload);
    return out;
  }
  bool thread_running() { return state->processing_thread->acquire()->has_value(); }
  // False both for a hidden window and for one that was never created; a test that must tell them
  // apart also asks shell->window().
  bool window_visible() {
    auto w = shell->window("subtitles");
    return w && w->state().visible;
  }
  // Checks on the way that a subtitles stop names no speaker turns and no corrected transcript. A
  // reply that is not JSON gives an empty list, which the callers' comparisons then reject.
  std::vector<std::string> audio_paths(const shell::headless::InvokeReply& reply) {
    EXPECT_TRUE(reply.ok) << reply.json;
    auto v = json::parse(reply.json);
    if (!v) return {};
    EXPECT_TRUE(v->at("speaker_turns_path").is_null());
    EXPECT_TRUE(v->at("corrected_transcript_path").is_null());
    return v->at("audio_paths").get<std::vector<std::string>>();
  }

  // Declared first, so the data root exists before the other members and the constructor's body
  // use paths, and is removed after all of them are gone.
  testing::TempDataRoot root;
  std::shared_ptr<testing::FakeAudioHost> host;
  std::shared_ptr<shell::headless::HeadlessShell> shell = shell::headless::HeadlessShell::create();
  std::shared_ptr<app_state::AppState> state = app_state::AppState::create();
};

TEST_F(Subtitles, AloneTheyRunTheServiceForTheRemoteSideAndTheStopEndsIt) {
  auto started = call("start_subtitles");
  ASSERT_TRUE(started.ok) << started.json;
  EXPECT_EQ(started.json, "null");
  EXPECT_TRUE(state->subtitles_active.load());
  EXPECT_TRUE(thread_running());
  EXPECT_TRUE(window_visible());
  {
    // The inner block gives the pool's lock back before the next command runs. Alone, the
    // subtitles need only the far side, so the microphone has no stream.
    auto pool = state->pool->acquire();
    EXPECT_TRUE(pool->has_stream("meeting-remote"));
    EXPECT_FALSE(pool->has_stream("meeting-local"));
  }
  // The toggle event comes after the window and before the service's own announcements.
  const auto announced = events({"subtitles-toggle", "recording-phase"});
  ASSERT_GE(announced.size(), 2u);
  EXPECT_EQ(announced[0], "subtitles-toggle true");
  EXPECT_EQ(announced[1], "recording-phase \"mic\"");

  // A second start finds the service running and changes nothing else.
  ASSERT_TRUE(call("start_subtitles").ok);
  EXPECT_EQ(events({"recording-session-started"}).size(), 1u);

  shell->clear_events();
  const auto paths = audio_paths(call("stop_subtitles"));
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_TRUE(std::filesystem::path(paths[0]).filename().string().starts_with("subtitle_")) << paths[0];
  // The recording is already on disk when the stop answers, so a page can open the path at once.
  EXPECT_TRUE(std::filesystem::exists(paths[0]));
  EXPECT_FALSE(state->subtitles_active.load());
  EXPECT_FALSE(thread_running());
  EXPECT_FALSE(*state->dual_audio_capturer->acquire());
  EXPECT_EQ(events({"subtitles-toggle"}), (Lines{"subtitles-toggle false"}));
  // Hidden, not closed: the next start shows it again.
  ASSERT_TRUE(shell->window("subtitles"));
  EXPECT_FALSE(window_visible());
  ASSERT_TRUE(call("start_subtitles").ok);
  EXPECT_TRUE(window_visible());
  const auto ops = shell->ops("subtitles");
  // Two starts and one creation: the second start reused the hidden window.
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "create_window"), 1);
}

TEST_F(Subtitles, StoppingWithNothingRunningAnswersAnEmptyResult) {
  // A stop with nothing running is a success, not an error. It still announces "false", so pages
  // showing the wrong state are put right, and it creates no window.
  EXPECT_EQ(call("stop_subtitles").json, kNothing);
  EXPECT_EQ(events({"subtitles-toggle"}), (Lines{"subtitles-toggle false"}));
  EXPECT_FALSE(shell->window("subtitles"));
}

TEST_F(Subtitles, StartIsRefusedWhileDictationTypesBeforeAnyWindow) {
  *state->typing_active->acquire() = true;
  auto refused = call("start_subtitles");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.json, "\"Cannot start subtitles while dictation is active. Stop dictation first.\"");
  // The refusal comes before the shell is asked for anything, so there is no window to hide and no
  // toggle event to take back.
  EXPECT_TRUE(shell->calls().empty());
  EXPECT_FALSE(state->subtitles_active.load());
  EXPECT_TRUE(events({"subtitles-toggle"}).empty());
}

TEST_F(Subtitles, AServiceThatCannotStartLeavesThemOffAndTheWindowHidden) {
  *state->current_model.acquire() = std::nullopt;
  auto failed = call("start_subtitles");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.json, "\"No model selected. Please select a transcription model first.\"");
  EXPECT_FALSE(state->subtitles_active.load()) << "dictation would be refused with nothing running";
  EXPECT_FALSE(window_visible());
  // Unlike the dictation refusal, this failure comes after the subtitles were announced as on, so
  // a second event has to take that back.
  EXPECT_EQ(events({"subtitles-toggle"}), (Lines{"subtitles-toggle true", "subtitles-toggle false"}));
  EXPECT_FALSE(thread_running());
}

TEST_F(Subtitles, DuringAMeetingTheStopSharesItsRecordingAndLeavesItRunning) {
  meeting(true);
  ASSERT_TRUE(start_service());
  ASSERT_TRUE(call("start_subtitles").ok);
  EXPECT_EQ(events({"recording-session-started"}).size(), 1u) << "the meeting's service serves the subtitles too";
  std::vector<std::string> in_progress;
  {
    // The paths are copied while the recording is still being written, and the lock is released
    // before the stop command runs. The stop must later answer with these same paths.
    auto service = state->recording_service->acquire();
    ASSERT_TRUE(*service);
    for (const auto& p : (*service)->file_paths()) in_progress.push_back(p.string());
  }
  ASSERT_EQ(in_progress.size(), 1u);
  EXPECT_TRUE(std::filesystem::path(in_progress[0]).filename().string().starts_with("meeting_"));

  EXPECT_EQ(audio_paths(call("stop_subtitles")), in_progress);
  EXPECT_FALSE(state->subtitles_active.load());
  EXPECT_FALSE(window_visible());
  // That nothing ends cannot be polled for, so the test allows a shutdown started by mistake 200
  // ms to show itself.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(thread_running());
  EXPECT_TRUE(*state->dual_audio_capturer->acquire()) << "the capture goes on for the meeting";
  EXPECT_TRUE(events({"recording-finished"}).empty());
}

TEST_F(Subtitles, AfterTheMeetingHasGoneTheyKeepTheServiceUntilTheirOwnStop) {
  meeting(true);
  ASSERT_TRUE(start_service());
  ASSERT_TRUE(call("start_subtitles").ok);
  // The meeting stops: its flag goes, its service is stopped and started again for the
  // subtitles alone.
  meeting(false);
  // The meeting's flag is already down here, so the service started next records for the subtitles
  // alone. That makes two sessions in all, and the final path begins with "subtitle_" rather than
  // "meeting_".
  auto ended = core::spawn([this]() { return live::stop_uts_thread(state); }).wait().value();
  ASSERT_TRUE(ended);
  ASSERT_TRUE(start_service());
  EXPECT_EQ(events({"recording-session-started"}).size(), 2u);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(thread_running()) << "the subtitles still subscribe";

  const auto paths = audio_paths(call("stop_subtitles"));
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_TRUE(std::filesystem::path(paths[0]).filename().string().starts_with("subtitle_")) << paths[0];
  EXPECT_FALSE(thread_running());
}

TEST_F(Subtitles, TheToggleReportsEachDirectionInToastsAndRefreshesTheTray) {
  ASSERT_TRUE(app::build_tray(shell));
  const Lines toasts{"show-dictation-toast"};
  // The tray may be refreshed after the command has answered, so the label is polled. The menu's
  // entries are of several kinds, and those that are not plain items are passed over.
  auto tray_says = [&](const std::string& label) {
    return eventually([&] {
      const auto menu = shell->tray_menu(app::kTrayId);
      if (!menu) return false;
      return std::any_of(menu->begin(), menu->end(), [&](const auto& e) {
        const auto* item = std::get_if<shell::MenuItem>(&e);
        return item && item->id == "toggle_subtitles" && item->label == label;
      });
    });
  };
  state->prefs_general->acquire()->first_run_completed = true;

  // Refused: the failure's text in the last toast, and the command still succeeds.
  *state->typing_active->acquire() = true;
  auto refused = call("toggle_subtitles");
  EXPECT_TRUE(refused.ok);
  EXPECT_EQ(refused.json, "null");
  // Both loading toasts come even though the start is refused, because the toggle shows them
  // before it tries to start.
  EXPECT_EQ(events(toasts),
            (Lines{R"(toast:show-dictation-toast {"type":"loading","message":"Loading model..."})",
                   R"(toast:show-dictation-toast {"type":"loading","message":"Opening microphone..."})",
                   R"(toast:show-dictation-toast {"type":"stopped","message":"Failed to start: Cannot start subtitles while dictation is active. Stop dictation first."})"}));
  ASSERT_TRUE(shell->window("toast"));
  *state->typing_active->acquire() = false;

  shell->clear_events();
  ASSERT_TRUE(call("toggle_subtitles").ok);
  EXPECT_EQ(events(toasts), (Lines{R"(toast:show-dictation-toast {"type":"loading","message":"Loading model..."})",
                                   R"(toast:show-dictation-toast {"type":"loading","message":"Opening microphone..."})",
                                   R"(toast:show-dictation-toast {"type":"ready","message":"Subtitles ready"})"}));
  EXPECT_TRUE(state->subtitles_active.load());
  EXPECT_TRUE(tray_says("Stop Subtitles"));

  shell->clear_events();
  ASSERT_TRUE(call("toggle_subtitles").ok);
  EXPECT_EQ(events(toasts), (Lines{R"(toast:show-dictation-toast {"type":"loading","message":"Closing microphone..."})",
                                   R"(toast:show-dictation-toast {"type":"loading","message":"Stopping transcriber..."})",
                                   R"(toast:show-dictation-toast {"type":"stopped","message":"Stopped"})"}));
  EXPECT_FALSE(state->subtitles_active.load());
  EXPECT_FALSE(thread_running());
  EXPECT_TRUE(tray_says("Start Subtitles"));

  // While another toggle runs, one more is dropped: no toast, no change.
  shell->clear_events();
  // The flag is global and stands in for a toggle still under way. It is cleared right after the
  // call, since left set it would make later toggles in this process do nothing.
  app_state::SUBTITLES_TOGGLE_IN_PROGRESS = true;
  EXPECT_EQ(call("toggle_subtitles").json, "null");
  app_state::SUBTITLES_TOGGLE_IN_PROGRESS = false;
  EXPECT_TRUE(events(toasts).empty());
  EXPECT_FALSE(state->subtitles_active.load());
}

TEST_F(Subtitles, InfoThroughTheDispatcher) {
  // The language shown comes from the model's code "en", not from its display name "Test". With no
  // model chosen, both texts fall back to defaults, while "active" follows the flag even though no
  // service runs.
  EXPECT_EQ(call("get_subtitles_info").json, R"({"language":"English","speed":"Custom","active":false})");
  state->subtitles_active = true;
  *state->current_model.acquire() = std::nullopt;
  EXPECT_EQ(call("get_subtitles_info").json, R"({"language":"Default","speed":"Standard","active":true})");
  state->subtitles_active = false;
}

}  // namespace
}  // namespace kelvra::live
