#pragma once
// The two idle threads that give memory back when nothing uses it: the speech side
// ("asr-idle-timeout") closes a hidden toast window, releases idle recognition streams and
// unused speech models and, once the last live stream is gone, the end-of-turn detector,
// the diarizer, the standalone transcriber and the selected model's loaded recognizer; the
// language-model side ("llm-idle-timeout") unloads the local engine after a period without
// use. Both sleep first, then make one pass every 30 seconds on the process clock, reading
// their time-out from the model preferences on every pass (0 minutes: off). They run until
// the process ends; nothing waits for them.
//
// Lock order of the speech side: "pool" for the whole pass; under it "turn_detector",
// "diarizer", "transcriber" and "current_model", one at a time. Code that holds one of
// those four must not wait for "pool". The language-model side: "llm_engine", and under it
// "llm_last_activity", then "llm_loaded_model_id"; its first look at "llm_last_activity"
// takes no other lock.

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "core/slot.hpp"

namespace kelvra::shell {
class Shell;
}
namespace kelvra::state {
struct ModelPrefs;
}
namespace kelvra::recognizers {
class TranscriberPool;
struct TurnDetector;
struct Transcriber;
}  // namespace kelvra::recognizers
namespace kelvra::diarization {
struct DiarizationStream;
}
namespace kelvra::llm {
struct LlmEngine;
}

namespace kelvra::app_state {
class AppState;
}

namespace kelvra::app {

inline constexpr std::chrono::seconds kIdlePassPeriod{30};
inline constexpr std::string_view kSpeechIdleThreadName = "asr-idle-timeout";
inline constexpr std::string_view kLlmIdleThreadName = "llm-idle-timeout";

// What the speech-side thread keeps of the application: the window shell held weakly (for
// the toast and the event) and its own copies of the slot handles it uses. The selected
// model's id lives inside the record, so the record is kept too.
struct SpeechIdleInputs {
  std::weak_ptr<shell::Shell> app;
  std::shared_ptr<app_state::AppState> state;
  core::SharedSlot<state::ModelPrefs> prefs_models;
  core::SharedSlot<recognizers::TranscriberPool> pool;
  core::SharedSlot<std::shared_ptr<recognizers::TurnDetector>> turn_detector;
  core::SharedSlot<std::shared_ptr<diarization::DiarizationStream>> diarizer;
  core::SharedSlot<std::shared_ptr<recognizers::Transcriber>> transcriber;

  static SpeechIdleInputs from(std::weak_ptr<shell::Shell> app, const std::shared_ptr<app_state::AppState>& state);
};

struct LlmIdleInputs {
  core::SharedSlot<state::ModelPrefs> prefs_models;
  core::SharedSlot<std::shared_ptr<llm::LlmEngine>> llm_engine;
  core::SharedSlot<std::optional<std::chrono::steady_clock::time_point>> llm_last_activity;
  core::SharedSlot<std::optional<std::string>> llm_loaded_model_id;

  static LlmIdleInputs from(const app_state::AppState& state);
};

// One pass of each loop, at the process clock's present time.
void memory_housekeeping_pass(const SpeechIdleInputs& in);
void llm_idle_unload_pass(const LlmIdleInputs& in);

// The loops: sleep kIdlePassPeriod, then a pass, for ever. A stop request (tests only; the
// program never makes one) ends the loop when its sleep is over.
void memory_housekeeping_loop(SpeechIdleInputs in, std::stop_token stop = {});
void llm_idle_unload_loop(LlmIdleInputs in, std::stop_token stop = {});

// Start the loops on their named threads. The setup step starts both and detaches them.
std::thread start_memory_housekeeping(SpeechIdleInputs in, std::stop_token stop = {});
std::thread start_llm_idle_unload(LlmIdleInputs in, std::stop_token stop = {});

}  // namespace kelvra::app
