#pragma once
// The listening logic of a dictation session: spoken triggers found in the session's final
// texts pause typing (Listening), resume it (Dictating) or ask the pages to start or stop a
// meeting or open the scratchpad; a listening phase that has lasted more than five minutes
// ends at the next recognised text (Disabled). Both steps run on the dictation thread.

#include <chrono>
#include <string>
#include <string_view>

#include "app_state/always_on_state.hpp"
#include "core/events.hpp"

namespace kelvra::app_state {
class AppState;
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

// Adds a final text to the accumulator and acts on a trigger found there; true when one was
// acted on (the cycle then ends without typing). On a dictation switch the typer forgets what
// it typed and the previous segment text is cleared.
bool voice_trigger_step(app_state::AppState& state, core::EventSink& events, VoiceTriggerAccumulator& accumulator,
                        std::string& previous_segment, std::string_view processed_text);

// When a dictation session ends: its phase goes back to Disabled (the pages are told when it
// changes), so that the next session types from its start.
void end_always_on_phase(app_state::AppState& state, core::EventSink& events);

// In a cycle with new text while Listening: ends the listening phase once it is older than
// the time-out.
void listening_timeout_step(app_state::AppState& state, core::EventSink& events);

}  // namespace kelvra::live
