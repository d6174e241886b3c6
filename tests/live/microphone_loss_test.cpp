// The microphone lost or suspended while a mode runs, against a private PulseAudio server
// (tests/env/with_pulseaudio.sh) with the real speech engine and its built-in English model.
// A meeting tells the user at once (the "microphone-state" event the pages show, and a toast),
// goes on recording and transcribing the far side, and hears the microphone again once it is
// back; dictation ends and says why, in words that fit a dictation that did start.
// Waits are in real time, each bounded.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/dispatcher.hpp"
#include "app_state/app_state.hpp"
#include "automation/queue.hpp"
#include "automation/store.hpp"
#include "core/json_string.hpp"
#include "core/tasks.hpp"
#include "live/dictation.hpp"
#include "live/meeting.hpp"
#include "live/recording_modes.hpp"
#include "live/uts.hpp"
#include "speech_audio.hpp"
#include "state/preferences.hpp"
#include "support/capture_helpers.hpp"
#include "support/meeting_rig.hpp"
#include "support/pulse_microphone.hpp"
#include "support/temp_data_root.hpp"
#include "support/unavailable_job_runner.hpp"
#include "window-shell/headless/headless_shell.hpp"

namespace {

using namespace std::chrono_literals;
using namespace kelvra;
using kelvra::testing::eventually;
using kelvra::testing::LossMicrophone;

// The mode's shell over the English model, a queue for the meeting's job, and no diarizer.
class MicrophoneModes : public ::testing::Test {
 protected:
  MicrophoneModes() {
    auto installed = kelvra::testing::install_english_model();
    EXPECT_TRUE(installed) << installed.error();
    if (!installed) return;
    kelvra::testing::prepare_meeting_shell(*shell, state, *installed);
    auto env = std::make_shared<live::MeetingEnvironment>();
    env->available_parallelism = [] { return std::optional<unsigned>(4); };
    shell->state().manage(env);
    automation::QueueSignals signals{state->meeting_mode_active, state->queue_interrupt, {}};
    queue = automation::new_job_queue(shell, automation::new_automation_store().value(), signals,
                                      kelvra::testing::unavailable_job_runner());
    shell->state().manage(queue);
  }
  ~MicrophoneModes() override {
    *state->meeting_mode_active->acquire() = false;
    state->subtitles_active = false;
    (void)core::spawn([this]() { return live::stop_uts_thread(state); }).wait();
  }

  // The payloads of an event, in order.
  std::vector<std::string> payloads(std::string_view event) const {
    std::vector<std::string> out;
    for (const auto& e : shell->events())
      if (e.event == event) out.push_back(e.payload);
    return out;
  }
  bool seen(std::string_view event, std::string_view payload) const {
    for (const auto& p : payloads(event))
      if (p == payload) return true;
    return false;
  }
  bool seen_with(std::string_view event, std::string_view part) const {
    for (const auto& p : payloads(event))
      if (p.find(part) != std::string::npos) return true;
    return false;
  }
  // The words of one side's final texts.
  std::size_t words_on(std::string_view event, const std::vector<std::string>& words) const {
    std::string all;
    for (const auto& p : payloads(event)) all += p + " ";
    return kelvra::testing::words_found(all, words);
  }
  // The event and the toast that tell the same message.
  void expect_told(std::string_view state_name, const std::string& message) {
    const std::string payload =
        "{\"state\":" + core::json_string(state_name) + ",\"message\":" + core::json_string(message) + "}";
    EXPECT_TRUE(eventually([&] { return seen("microphone-state", payload); }, 8s))
        << "told: " << ::testing::PrintToString(payloads("microphone-state"));
    EXPECT_TRUE(eventually([&] {
      return seen("show-dictation-toast", "{\"type\":\"warning\",\"message\":" + core::json_string(message) + "}");
    }, 5s)) << ::testing::PrintToString(payloads("show-dictation-toast"));
  }

  kelvra::testing::TempDataRoot root;
  const kelvra::testing::Recording& rec = kelvra::testing::spoken_sentences(1.0);
  std::shared_ptr<shell::headless::HeadlessShell> shell = shell::headless::HeadlessShell::create();
  std::shared_ptr<app_state::AppState> state = app_state::AppState::create();
  std::shared_ptr<automation::JobQueue> queue;
};

// ---- meetings ----

class MeetingMicrophone : public MicrophoneModes {
 protected:
  std::expected<std::string, std::string> start() {
    return core::spawn([this]() { return live::start_meeting_recording(shell, state); }).wait().value();
  }
  std::expected<records::MeetingRecordingResult, std::string> stop() {
    return core::spawn([this]() { return live::stop_meeting_recording(shell, state); }).wait().value();
  }
  // "the weather is nice today" to the speakers: the far side's final text comes meanwhile.
  void far_side_goes_on() {
    ASSERT_TRUE(kelvra::testing::play_sentence(rec, 2, "kelvra_speakers"));
    EXPECT_TRUE(eventually([&] { return words_on("meeting-remote-transcript", {"weather", "nice", "today"}) >= 2; }, 20s))
        << ::testing::PrintToString(payloads("meeting-remote-transcript"));
  }
  // "the meeting starts at ten thirty" into the microphone's feed: the microphone side hears it.
  void microphone_heard_again(const std::string& feed) {
    ASSERT_TRUE(kelvra::testing::play_sentence(rec, 0, feed));
    EXPECT_TRUE(eventually([&] {
      return words_on("meeting-local-transcript", {"meeting", "starts", "ten", "thirty"}) >= 2;
    }, 20s)) << ::testing::PrintToString(payloads("meeting-local-transcript"));
  }
};

const std::string kMeetingBack = "The microphone is back. The meeting hears you again.";

// The chosen microphone is unplugged (its source unloaded) and plugged in again.
TEST_F(MeetingMicrophone, AnUnpluggedMicrophoneIsToldTheFarSideGoesOnAndItsReturnIsHeard) {
  ASSERT_FALSE(rec.samples.empty());
  LossMicrophone mic;
  mic.load();
  ASSERT_FALSE(mic.source_module.empty());
  state->prefs_audio->acquire()->selected_microphone = LossMicrophone::kName;
  ASSERT_EQ(start(), std::string(live::kMeetingStarted));
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(payloads("microphone-state").empty()) << "a working microphone is not talked about";

  mic.unload();
  expect_told("lost", "The microphone stopped working (Entity killed). The meeting goes on with the other side until "
                      "the microphone is back.");
  far_side_goes_on();
  EXPECT_EQ(words_on("meeting-local-transcript", {"weather", "today"}), 0U) << "the far side is not taken for you";

  mic.load();
  expect_told("back", kMeetingBack);
  std::this_thread::sleep_for(2s);  // a fresh null sink's monitor delivers its first block late
  microphone_heard_again(LossMicrophone::kFeed);
  auto result = stop();
  ASSERT_TRUE(result) << result.error();
}

// The default microphone is suspended by the system and resumed.
TEST_F(MeetingMicrophone, ASuspendedMicrophoneIsToldTheFarSideGoesOnAndItsResumeIsHeard) {
  ASSERT_FALSE(rec.samples.empty());
  ASSERT_EQ(start(), std::string(live::kMeetingStarted));
  std::this_thread::sleep_for(1s);

  ASSERT_EQ(std::system("pactl suspend-source kelvra_mic 1"), 0);
  expect_told("suspended",
              "The microphone was suspended. The meeting goes on with the other side until the microphone is back.");
  far_side_goes_on();

  ASSERT_EQ(std::system("pactl suspend-source kelvra_mic 0"), 0);
  expect_told("back", kMeetingBack);
  microphone_heard_again("kelvra_mic_feed");
  auto result = stop();
  ASSERT_TRUE(result) << result.error();
}

// The default microphone is unplugged: the meeting moves to the system's new default (here the
// server's sine source) and says so, rather than going on as if nothing had changed.
TEST_F(MeetingMicrophone, AnUnpluggedDefaultMicrophoneIsToldAndTheMoveToTheNewDefaultToo) {
  ASSERT_FALSE(rec.samples.empty());
  const std::string module = kelvra::testing::output_of(
      "pactl list short modules | grep 'source_name=kelvra_mic ' | cut -f1");
  ASSERT_FALSE(module.empty());
  ASSERT_EQ(start(), std::string(live::kMeetingStarted));
  std::this_thread::sleep_for(1s);

  ASSERT_EQ(std::system(("pactl unload-module " + module).c_str()), 0);
  expect_told("lost", "The microphone stopped working (Entity killed). The meeting goes on with the other side until "
                      "the microphone is back.");
  expect_told("moved", "The meeting now hears you through the microphone \"SineMic\".");
  far_side_goes_on();
  auto result = stop();
  ASSERT_TRUE(result) << result.error();
  // The server as the other cases find it.
  (void)kelvra::testing::output_of(
      "pactl load-module module-remap-source source_name=kelvra_mic master=kelvra_mic_feed.monitor "
      "source_properties=device.description=VirtualMic && pactl set-default-source kelvra_mic");
}

// ---- dictation ----

class DictationMicrophoneLoss : public MicrophoneModes {
 protected:
  DictationMicrophoneLoss() {
    shell->state().manage<live::RecordingModes>(std::make_shared<live::LiveRecordingModes>(shell));
    shell->set_invoke_handler(app::make_invoke_handler(shell));
    *state->is_streaming.acquire() = true;
    *state->typing_active->acquire() = false;
    state->prefs_audio->acquire()->enable_audio_recording = false;
  }
  // Dictation through its toggle, with the microphone open; then the fault, and its words.
  void expect_fault_ends_dictation(const std::function<void()>& fault, const std::string& message) {
    auto on = shell->invoke("main", "toggle_dictation").get();
    ASSERT_TRUE(on.ok) << on.json;
    ASSERT_TRUE(eventually([&] { return live::is_recording(*shell); }, 10s));
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(payloads("dictation-error").empty());
    fault();
    EXPECT_TRUE(eventually([&] { return seen("dictation-error", "{\"message\":" + core::json_string(message) + "}"); }, 8s))
        << ::testing::PrintToString(payloads("dictation-error"));
    EXPECT_TRUE(eventually([&] {
      return seen("show-dictation-toast", "{\"type\":\"warning\",\"message\":" + core::json_string(message) + "}");
    }, 5s)) << ::testing::PrintToString(payloads("show-dictation-toast"));
    EXPECT_FALSE(seen_with("show-dictation-toast", "\"error\"")) << "the dictation did start";
    EXPECT_TRUE(eventually([&] { return !*state->typing_active->acquire(); }, 5s));
    EXPECT_TRUE(seen("dictation-toggle", "false")) << "the pill stops showing dictation";
    EXPECT_TRUE(eventually([&] { return !live::is_recording(*shell); }, 5s));
  }
};

TEST_F(DictationMicrophoneLoss, AnUnpluggedMicrophoneEndsDictationAndSaysItStoppedWorking) {
  LossMicrophone mic;
  mic.load();
  ASSERT_FALSE(mic.source_module.empty());
  state->prefs_audio->acquire()->selected_microphone = LossMicrophone::kName;
  expect_fault_ends_dictation([&] { mic.unload(); },
                              "The microphone stopped working (Entity killed). Dictation has stopped.");
}

TEST_F(DictationMicrophoneLoss, ASuspendedMicrophoneEndsDictationAndSaysItWasSuspended) {
  expect_fault_ends_dictation([] { ASSERT_EQ(std::system("pactl suspend-source kelvra_mic 1"), 0); },
                              std::string(live::kDictationMicrophoneSuspended));
  EXPECT_EQ(std::system("pactl suspend-source kelvra_mic 0"), 0);
}

}  // namespace
