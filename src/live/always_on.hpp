#pragma once
// The listening logic of a dictation session: spoken triggers found in the session's final
// texts pause typing (Listening), resume it (Dictating) or start or stop a meeting or open the
// scratchpad through the actions the program registers; a listening phase that has lasted more than five minutes
// ends at the next recognised text (Disabled). Both steps run on the dictation thread.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app_state/always_on_state.hpp"
#include "core/events.hpp"
#include "live/voice_commands.hpp"

namespace kelvra::app_state {
class AppState;
}
namespace kelvra::shell {
class Shell;
}

namespace kelvra::live {

inline constexpr std::string_view kDictationTarget = "nuvrel_kelvra::commands::recording::dictation";
inline constexpr std::chrono::seconds kListeningTimeout{300};

// "disabled", "listening", "dictating".
std::string_view always_on_state_text(AlwaysOnState s);

// The session's final texts since the last trigger, joined so that a phrase split over two
// results is still found; at most 100 characters after each addition (then its last 50).
class VoiceTriggerAccumulator {
 public:
  void append(std::string_view text);
  const std::string& text() const { return text_; }
  void clear() { text_.clear(); }

 private:
  std::string text_;
};

// Adds a final text to the accumulator and acts on a trigger found there; the trigger when one
// was acted on (the cycle then ends without typing). On a dictation switch the typer forgets
// what it typed and the previous segment text is cleared.
std::optional<VoiceTrigger> voice_trigger_step(app_state::AppState& state, core::EventSink& events, VoiceTriggerAccumulator& accumulator,
                        std::string& previous_segment, std::string_view processed_text);

// The toasts that tell the user what to say: always-on switched on, dictation paused. They name
// the phrases the wake words (JSON list) make work; a trigger without one keeps its short
// built-in phrase.
std::string always_on_started_text(std::string_view wake_words_json);
std::string dictation_paused_text(std::string_view wake_words_json);

// What the triggers that reach beyond dictation do: start or stop a meeting, open the
// scratchpad. The tray's actions live a layer above; start-up registers them in the shell's
// state registry. Each starts its work and returns.
struct VoiceTriggerActions {
  std::function<void(const std::shared_ptr<shell::Shell>&)> start_meeting;
  std::function<void(const std::shared_ptr<shell::Shell>&)> stop_meeting;
  std::function<void(const std::shared_ptr<shell::Shell>&)> open_scratchpad;
};

// Runs the registered action of a meeting or scratchpad trigger (the dictation switches are
// done by voice_trigger_step); nothing without a registered one.
void act_on_voice_trigger(const std::shared_ptr<shell::Shell>& app, VoiceTrigger trigger);

// When a dictation session ends: its phase goes back to Disabled (the pages are told when it
// changes), so that the next session types from its start.
void end_always_on_phase(app_state::AppState& state, core::EventSink& events);

// In a cycle with new text while Listening: ends the listening phase once it is older than
// the time-out.
void listening_timeout_step(app_state::AppState& state, core::EventSink& events);

}  // namespace kelvra::live
