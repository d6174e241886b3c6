// The live transcription service in meeting mode against a private PulseAudio server
// (tests/env/with_pulseaudio.sh), with the real speech engine and its built-in English model:
// one sentence spoken into the virtual microphone, another played to the speakers.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app_state/app_state.hpp"
#include "audio/audio_file.hpp"
#include "core/tasks.hpp"
#include "live/uts.hpp"
#include "models/model_services.hpp"
#include "support/fake_model_services.hpp"
#include "paths/app_paths.hpp"
#include "speech-engine/default_model.hpp"
#include "speech_audio.hpp"
#include "state/preferences.hpp"
#include "support/temp_data_root.hpp"
#include "window-shell/headless/headless_shell.hpp"

namespace {

using namespace std::chrono_literals;
using namespace kelvra;

std::string joined(const std::vector<records::TranscriptSegment>& segments) {
  std::string out;
  for (const auto& s : segments) out += s.text + " ";
  return out;
}

TEST(MeetingService, BothSidesAreTranscribedAndRecordedOnTheirOwnChannels) {
  kelvra::testing::TempDataRoot root;
  const auto& rec = kelvra::testing::spoken_sentences(1.0);
  ASSERT_FALSE(rec.samples.empty());

  auto installed = speech_engine::install_default_model(paths::app_paths().models_dir);
  ASSERT_TRUE(installed) << installed.error();
  const recognizers::ModelInfo model{"tolva-" + std::string(speech_engine::kDefaultModelStem), "English",
                                     records::ModelType::StreamingTransducer, "en", "",
                                     installed->filename().string()};

  auto shell = shell::headless::HeadlessShell::create();
  auto state = app_state::AppState::create();
  shell->state().manage<models::ModelServices>(std::make_shared<kelvra::testing::OneModel>(model));
  shell->state().manage(state);
  *state->current_model.acquire() = model.id;
  state->prefs_vad->acquire()->vad_enabled = false;
  state->prefs_models->acquire()->mixed_mode_enabled = false;
  *state->meeting_mode_active->acquire() = true;

  auto started = core::spawn([&]() { return live::start_uts(shell, state); }).wait().value();
  ASSERT_TRUE(started) << started.error();
  std::this_thread::sleep_for(500ms);
  // "the meeting starts at ten thirty" into the microphone, then "the weather is nice today"
  // to the speakers, whose monitor is the system audio.
  ASSERT_TRUE(kelvra::testing::play_sentence(rec, 0, "kelvra_mic_feed"));
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(kelvra::testing::play_sentence(rec, 2, "kelvra_speakers"));
  // The loopback trails the playback (more on a busy machine): wait for the remote side's
  // final text, or at most 20 s.
  const auto until = std::chrono::steady_clock::now() + 20s;
  auto remote_final = [&] {
    for (const auto& e : shell->events())
      if (e.event == "meeting-remote-transcript" && e.payload.find("today") != std::string::npos) return true;
    return false;
  };
  while (!remote_final() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
  std::this_thread::sleep_for(1s);
  *state->meeting_mode_active->acquire() = false;
  auto result = core::spawn([&]() { return live::stop_uts_thread(state); }).wait().value();
  ASSERT_TRUE(result) << result.error();

  const std::string local = joined(result->local_segments);
  const std::string remote = joined(result->remote_segments);
  EXPECT_GE(kelvra::testing::words_found(local, {"meeting", "starts", "ten", "thirty"}), 3u) << "local: " << local;
  EXPECT_GE(kelvra::testing::words_found(remote, {"weather", "nice", "today"}), 2u) << "remote: " << remote;
  EXPECT_EQ(kelvra::testing::words_found(local, {"weather"}), 0u) << "local: " << local;
  EXPECT_EQ(kelvra::testing::words_found(remote, {"meeting", "thirty"}), 0u) << "remote: " << remote;

  ASSERT_EQ(result->recording_paths.size(), 1u);
  const auto file = result->recording_paths.front();
  const std::string info = kelvra::testing::sound_scratch("opusinfo.txt");
  ASSERT_EQ(std::system(("opusinfo '" + file.string() + "' > '" + info + "' 2>&1").c_str()), 0);
  std::ifstream in(info);
  const std::string report((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(report.find("Channels: 2"), std::string::npos) << report;

  // Each channel's energy lies where its sentence was played: the microphone's first.
  auto decoded = audio::load_audio_file(file);
  ASSERT_TRUE(decoded) << decoded.error().display();
  ASSERT_EQ(decoded->channels, 2u);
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
}

}  // namespace
