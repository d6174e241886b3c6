// Meetings against a private PulseAudio server (tests/env/with_pulseaudio.sh) with the real
// speech engine and its built-in English model, speech on both sides: one sentence spoken
// into the virtual microphone, another played to the speakers (the far end of a call). The
// machine has no diarizer here, so the stored transcript names the microphone "YOU" and the
// far end "SPEAKER_0"; each side's words must be under its own label, and only there.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_state/app_state.hpp"
#include "audio/audio_file.hpp"
#include "automation/queue.hpp"
#include "automation/store.hpp"
#include "core/tasks.hpp"
#include "live/meeting.hpp"
#include "live/uts.hpp"
#include "models/model_services.hpp"
#include "paths/app_paths.hpp"
#include "speech-engine/default_model.hpp"
#include "speech_audio.hpp"
#include "support/diarization_model.hpp"
#include "state/history_store.hpp"
#include "state/preferences.hpp"
#include "support/fake_model_services.hpp"
#include "support/temp_data_root.hpp"
#include "support/unavailable_job_runner.hpp"
#include "window-shell/headless/headless_shell.hpp"

namespace {

using namespace std::chrono_literals;
using namespace kelvra;
namespace fs = std::filesystem;

// The report lines of one speaker label, joined.
std::string lines_of(const std::string& report, const std::string& label) {
  std::string out;
  std::size_t at = 0;
  while ((at = report.find("] " + label + ": ", at)) != std::string::npos) {
    const auto end = report.find('\n', at);
    out += report.substr(at, end - at) + " ";
    at = end;
  }
  return out;
}

// The clock of the first turn of a speaker label ("[mm:ss] LABEL: "), in seconds.
std::optional<double> clock_of(const std::string& report, const std::string& label) {
  const auto at = report.find("] " + label + ": ");
  if (at == std::string::npos || at < 6 || report[at - 6] != '[') return std::nullopt;
  const std::string clock = report.substr(at - 5, 5);
  return std::stod(clock.substr(0, 2)) * 60 + std::stod(clock.substr(3, 2));
}

class MeetingSides : public ::testing::Test {
 protected:
  MeetingSides() {
    auto installed = speech_engine::install_default_model(paths::app_paths().models_dir);
    EXPECT_TRUE(installed) << installed.error();
    if (!installed) return;
    model = recognizers::ModelInfo{"tolva-" + std::string(speech_engine::kDefaultModelStem), "English",
                                   records::ModelType::StreamingTransducer, "en", "", installed->filename().string()};
    shell->state().manage<models::ModelServices>(std::make_shared<kelvra::testing::OneModel>(model));
    shell->state().manage(state);
    *state->current_model.acquire() = model.id;
    state->prefs_vad->acquire()->vad_enabled = false;
    state->history_store->acquire()->path = paths::app_data_dir() / "history.json";
    // No diarizer: too few cores, as on many laptops (and no model on this machine anyway).
    auto env = std::make_shared<live::MeetingEnvironment>();
    env->available_parallelism = [] { return std::optional<unsigned>(4); };
    shell->state().manage(env);
    automation::QueueSignals signals{state->meeting_mode_active, state->queue_interrupt, {}};
    queue = automation::new_job_queue(shell, automation::new_automation_store().value(), signals, kelvra::testing::unavailable_job_runner());
    shell->state().manage(queue);
  }
  ~MeetingSides() override {
    *state->meeting_mode_active->acquire() = false;
    state->subtitles_active = false;
    (void)core::spawn([this]() { return live::stop_uts_thread(state); }).wait();
  }

  std::expected<std::string, std::string> start() {
    return core::spawn([this]() { return live::start_meeting_recording(shell, state); }).wait().value();
  }
  std::expected<records::MeetingRecordingResult, std::string> stop() {
    return core::spawn([this]() { return live::stop_meeting_recording(shell, state); }).wait().value();
  }
  // Waits (at most 20 s: the loopback trails the playback) for the far side's final text.
  void wait_for_far_side(std::string_view word, std::string_view event = "meeting-remote-transcript") {
    const auto until = std::chrono::steady_clock::now() + 20s;
    auto seen = [&] {
      for (const auto& e : shell->events())
        if (e.event == event && e.payload.find(word) != std::string::npos) return true;
      return false;
    };
    while (!seen() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
    std::this_thread::sleep_for(1s);
  }
  // "the meeting starts at ten thirty" into the microphone, a second later "the weather is
  // nice today" to the speakers, whose monitor is the system audio.
  void speak_both_sides(std::string_view far_event = "meeting-remote-transcript") {
    ASSERT_TRUE(kelvra::testing::play_sentence(rec, 0, "kelvra_mic_feed"));
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(kelvra::testing::play_sentence(rec, 2, "kelvra_speakers"));
    wait_for_far_side("today", far_event);
  }
  // The texts of one event's payloads, joined.
  std::string texts_of(std::string_view event) const {
    std::string out;
    for (const auto& e : shell->events())
      if (e.event == event) out += e.payload + " ";
    return out;
  }
  // The stored meeting: the history item's text, each side under its own label only.
  void expect_sides_stored_apart() {
    const auto items = state::history_list_items(*state->history_store->acquire());
    ASSERT_EQ(items.size(), 1U);
    const std::string& text = items[0].text;
    const std::string you = lines_of(text, "YOU");
    const std::string far = lines_of(text, "SPEAKER_0");
    EXPECT_GE(kelvra::testing::words_found(you, {"meeting", "starts", "ten", "thirty"}), 3U) << text;
    EXPECT_GE(kelvra::testing::words_found(far, {"weather", "nice", "today"}), 2U) << text;
    EXPECT_EQ(kelvra::testing::words_found(you, {"weather", "today"}), 0U) << text;
    EXPECT_EQ(kelvra::testing::words_found(far, {"meeting", "thirty"}), 0U) << text;
  }

  kelvra::testing::TempDataRoot root;
  const kelvra::testing::Recording& rec = kelvra::testing::spoken_sentences(1.0);
  recognizers::ModelInfo model;
  std::shared_ptr<shell::headless::HeadlessShell> shell = shell::headless::HeadlessShell::create();
  std::shared_ptr<app_state::AppState> state = app_state::AppState::create();
  std::shared_ptr<automation::JobQueue> queue;
};

// Mixed mode (the default) without a diarizer: the far side is still told apart.
TEST_F(MeetingSides, MixedModeWithoutADiarizerKeepsTheFarSideApart) {
  ASSERT_FALSE(rec.samples.empty());
  state->prefs_models->acquire()->mixed_mode_enabled = true;
  ASSERT_EQ(start(), std::string(live::kMeetingStarted));
  std::this_thread::sleep_for(500ms);
  speak_both_sides();
  auto result = stop();
  ASSERT_TRUE(result) << result.error();
  expect_sides_stored_apart();
}

// Mixed mode with a diarizer (the generated model of the diarizer's tests on the real ONNX
// Runtime): one stream hears both sides, and the session says so, so the far side's words
// reach the pages only as both sides' words, never as the user's; subtitles joining the
// meeting show the far side from a stream of its own. The stored turns come from the
// diarizer's speakers, and no far-side word is under "YOU".
TEST_F(MeetingSides, AMixedMeetingNeverPutsTheFarSideUnderYou) {
  ASSERT_FALSE(rec.samples.empty());
  const auto script = kelvra::testing::diarizer_test_model_script(KELVRA_TEST_SOURCE_DIR);
  ASSERT_TRUE(script) << "the diarizer tests' model script was not found";
  const auto generated = kelvra::testing::write_onnx_model(root.root() / "generated", KELVRA_TEST_ONNX_PYTHON,
                                                           "sortformer.onnx", *script);
  ASSERT_TRUE(generated) << "the model script did not run";
  auto env = shell->state().try_get<live::MeetingEnvironment>();
  ASSERT_TRUE(env);
  env->available_parallelism = [] { return std::optional<unsigned>(8); };
  // The runtime and the model land in the models folder, as the provisioning puts them.
  env->ensure_runtime = [](core::EventSink&, const fs::path& folder) -> core::Result<fs::path> {
    std::error_code ec;
    fs::copy_file(fs::path(KELVRA_TEST_PROGRAM_DIR) / "libonnxruntime.so.1", folder / "libonnxruntime.so.1",
                  fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(core::AppError::other(ec.message()));
    return folder;
  };
  env->ensure_model = [model = *generated](core::EventSink&, const fs::path& path) -> core::Result<fs::path> {
    std::error_code ec;
    fs::copy_file(model, path, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(core::AppError::other(ec.message()));
    return path;
  };
  state->prefs_models->acquire()->mixed_mode_enabled = true;

  ASSERT_EQ(start(), std::string(live::kMeetingStarted));
  {
    auto diarizer = state->diarizer->acquire();
    ASSERT_TRUE(*diarizer && (*diarizer)->running()) << "no diarizer: the meeting would not run mixed";
  }
  EXPECT_NE(texts_of("recording-session-started").find("\"mixed\":true"), std::string::npos)
      << texts_of("recording-session-started");
  state->subtitles_active = true;
  auto subtitles = core::spawn([this]() { return live::start_uts(shell, state); }).wait().value();
  ASSERT_TRUE(subtitles) << subtitles.error();
  std::this_thread::sleep_for(500ms);
  speak_both_sides("subtitle-remote-transcript");

  // The far side: in the subtitles' bar from its own stream, and in the meeting's mix.
  EXPECT_GE(kelvra::testing::words_found(texts_of("subtitle-remote-transcript"), {"weather", "nice", "today"}), 2U)
      << texts_of("subtitle-remote-transcript");
  EXPECT_EQ(kelvra::testing::words_found(texts_of("subtitle-remote-transcript"), {"meeting", "thirty"}), 0U)
      << texts_of("subtitle-remote-transcript");
  EXPECT_TRUE(texts_of("subtitle-local-transcript").empty()) << texts_of("subtitle-local-transcript");
  EXPECT_TRUE(texts_of("meeting-remote-transcript").empty()) << texts_of("meeting-remote-transcript");
  EXPECT_GE(kelvra::testing::words_found(texts_of("meeting-local-transcript"), {"weather", "nice", "today"}), 2U)
      << texts_of("meeting-local-transcript");

  auto result = stop();
  ASSERT_TRUE(result) << result.error();
  const auto items = state::history_list_items(*state->history_store->acquire());
  ASSERT_EQ(items.size(), 1U);
  const std::string& text = items[0].text;
  EXPECT_EQ(kelvra::testing::words_found(lines_of(text, "YOU"), {"weather", "nice", "today"}), 0U) << text;
  EXPECT_GE(kelvra::testing::words_found(text, {"weather", "nice", "today"}), 2U) << text;
}

// A meeting started while subtitles run gets the microphone too, and a recording of its own
// with the microphone's speech on its first channel.
TEST_F(MeetingSides, AMeetingStartedDuringSubtitlesHearsBothSidesAndRecordsItsOwnFile) {
  ASSERT_FALSE(rec.samples.empty());
  state->prefs_models->acquire()->mixed_mode_enabled = false;
  state->subtitles_active = true;
  auto subtitles = core::spawn([this]() { return live::start_uts(shell, state); }).wait().value();
  ASSERT_TRUE(subtitles) << subtitles.error();
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(start(), std::string(live::kMeetingStarted));
  std::this_thread::sleep_for(500ms);
  speak_both_sides();
  auto result = stop();
  ASSERT_TRUE(result) << result.error();
  expect_sides_stored_apart();

  ASSERT_EQ(result->audio_paths.size(), 1U);
  const fs::path ogg = result->audio_paths.front();
  EXPECT_TRUE(ogg.filename().string().starts_with("meeting_")) << ogg;
  auto decoded = audio::load_audio_file(ogg);
  ASSERT_TRUE(decoded) << decoded.error().display();
  ASSERT_EQ(decoded->channels, 2U);
  std::array<double, 2> energy{}, centre{};
  for (std::size_t i = 0; i + 1 < decoded->samples.size(); i += 2) {
    for (std::size_t c = 0; c < 2; ++c) {
      const double e = static_cast<double>(decoded->samples[i + c]) * decoded->samples[i + c];
      energy[c] += e;
      centre[c] += e * static_cast<double>(i / 2);
    }
  }
  ASSERT_GT(energy[0], 0.0);
  ASSERT_GT(energy[1], 0.0);
  EXPECT_LT(centre[0] / energy[0] + 16000.0, centre[1] / energy[1]) << "the microphone's speech comes a second or more first";
  EXPECT_TRUE(state->processing_thread->acquire()->has_value()) << "the subtitles keep their service";
}

// The system audio reaches the service seconds after the microphone (its sink was suspended
// at the start): the far side's times still count from the meeting's start, so the gap
// between the two sentences is the gap with which they were played.
TEST_F(MeetingSides, BothSidesCountFromTheSameStartWhenOneCaptureStartsLate) {
  ASSERT_FALSE(rec.samples.empty());
  state->prefs_models->acquire()->mixed_mode_enabled = false;
  ASSERT_EQ(std::system("pactl suspend-sink kelvra_speakers 1"), 0);
  ASSERT_EQ(start(), std::string(live::kMeetingStarted));
  std::this_thread::sleep_for(500ms);
  const auto mic_played = std::chrono::steady_clock::now();
  ASSERT_TRUE(kelvra::testing::play_sentence(rec, 0, "kelvra_mic_feed"));
  ASSERT_EQ(std::system("pactl suspend-sink kelvra_speakers 0"), 0);
  std::this_thread::sleep_for(1s);
  const auto far_played = std::chrono::steady_clock::now();
  ASSERT_TRUE(kelvra::testing::play_sentence(rec, 2, "kelvra_speakers"));
  wait_for_far_side("today");
  auto result = stop();
  ASSERT_TRUE(result) << result.error();
  expect_sides_stored_apart();
  // The turns keep the played gap (whole seconds on the clock, the recogniser's latency on
  // top): the far side's sentence came some three seconds after the microphone's.
  const auto items = state::history_list_items(*state->history_store->acquire());
  ASSERT_EQ(items.size(), 1U);
  const std::string& text = items[0].text;
  const auto you = clock_of(text, "YOU");
  const auto far = clock_of(text, "SPEAKER_0");
  ASSERT_TRUE(you && far) << text;
  const double played_gap = std::chrono::duration<double>(far_played - mic_played).count();
  EXPECT_NEAR(*far - *you, played_gap, 1.5) << text;
}

}  // namespace
