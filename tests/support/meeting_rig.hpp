#pragma once
// A meeting recorded through the page commands against the private PulseAudio server
// (tests/env/with_pulseaudio.sh), with the real speech engine and its built-in English model:
// the model installed in the test's data folder, a headless shell set up to record with it,
// and festival's speech on both sides of the call. Header only: the programs that use it
// link the headless shell, the speech engine and festival's speech (tests/speech-engine).

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <thread>

#include "app_state/app_state.hpp"
#include "models/model_services.hpp"
#include "paths/app_paths.hpp"
#include "recognizers/model_info.hpp"
#include "speech-engine/default_model.hpp"
#include "speech_audio.hpp"
#include "state/preferences.hpp"
#include "support/fake_model_services.hpp"
#include "window-shell/headless/headless_shell.hpp"

namespace kelvra::testing {

// The built-in English streaming model, installed in the data folder, as the model list
// describes it.
inline std::expected<recognizers::ModelInfo, std::string> install_english_model() {
  auto installed = speech_engine::install_default_model(paths::app_paths().models_dir);
  if (!installed) return std::unexpected(installed.error());
  return recognizers::ModelInfo{"tolva-" + std::string(speech_engine::kDefaultModelStem), "English",
                                records::ModelType::StreamingTransducer, "en", "", installed->filename().string()};
}

// The shell holds the state and a model list of that one model, which is the current model;
// no voice-activity gate and no mixed mode, so that each side's speech is transcribed as played.
inline void prepare_meeting_shell(shell::headless::HeadlessShell& shell, const std::shared_ptr<app_state::AppState>& state,
                                  const recognizers::ModelInfo& model) {
  shell.state().manage<models::ModelServices>(std::make_shared<OneModel>(model));
  shell.state().manage(state);
  *state->current_model.acquire() = model.id;
  state->prefs_vad->acquire()->vad_enabled = false;
  state->prefs_models->acquire()->mixed_mode_enabled = false;
}

// "the meeting starts at ten thirty" into the virtual microphone, a second later "the weather
// is nice today" to the speakers (the far end of the call, heard through their monitor). The
// loopback trails the playback (more on a busy machine): returns once the far end's final text
// arrived, or after 20 s, and a second more.
inline ::testing::AssertionResult speak_both_sides(const shell::headless::HeadlessShell& shell, const Recording& rec) {
  using namespace std::chrono_literals;
  std::this_thread::sleep_for(500ms);
  if (auto played = play_sentence(rec, 0, "kelvra_mic_feed"); !played) return played;
  std::this_thread::sleep_for(1s);
  if (auto played = play_sentence(rec, 2, "kelvra_speakers"); !played) return played;
  const auto until = std::chrono::steady_clock::now() + 20s;
  auto remote_final = [&] {
    for (const auto& e : shell.events())
      if (e.event == "meeting-remote-transcript" && e.payload.find("today") != std::string::npos) return true;
    return false;
  };
  while (!remote_final() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
  std::this_thread::sleep_for(1s);
  return ::testing::AssertionSuccess();
}

}  // namespace kelvra::testing
