/*
 * Finds spoken commands in recognised text and moves the always-on phase between Disabled,
 * Listening and Dictating. Each final text joins an accumulator, which is matched against the wake
 * words; a dictation switch is carried out at once, while a meeting or scratchpad trigger is
 * announced as an event and returned, for act_on_voice_trigger to run its registered action. The
 * phase and the start of listening live in the shared application state, each behind its own lock,
 * and the phase is stored before its event goes out.
 */
#include "live/always_on.hpp"

#include "app_state/app_state.hpp"
#include "core/clock.hpp"
#include "core/event_names.hpp"
#include "core/json_string.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "window-shell/shell.hpp"
#include "live/mode_helpers.hpp"
#include "live/mode_ui.hpp"
#include "text_processing/markers.hpp"
#include "typing/streaming_typer.hpp"
#include "live/voice_commands.hpp"
#include "state/preferences.hpp"
#include "text_processing/markers.hpp"
#include "text_processing/text_processing.hpp"
#include "text_processing/unicode_classes.hpp"
#include "typing/streaming_typer.hpp"

namespace kelvra::live {

namespace {

constexpr std::size_t kAccumulatorLimit = 100;
constexpr std::size_t kAccumulatorKept = 50;

using detail::char_count;

// Steps back over at most three UTF-8 continuation bytes to the start of the last character. For
// the two bytes C3 A9 it moves from index 1 to 0, decodes a length of 2 and accepts it because 0 +
// 2 is the size; a cut-off or invalid ending gives false.
bool ends_in_word_char(std::string_view s) {
  if (s.empty()) return false;
  std::size_t i = s.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && s.size() - i < 4) --i;
  const auto seq = core::utf8_sequence_at(s, i);
  return seq.valid && i + seq.length == s.size() && text_processing::is_word_char(seq.code_point);
}

// The first character that is not white space decides. Text that is empty, blank or invalid before
// that point gives false.
bool starts_with_word_char_after_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto seq = core::utf8_sequence_at(s, i);
    if (!seq.valid) return false;
    if (!text_processing::is_white_space(seq.code_point)) return text_processing::is_word_char(seq.code_point);
    i += seq.length;
  }
  return false;
}

void set_state(app_state::AppState& state, AlwaysOnState s) { *core::lock_or_recover(state.always_on_state) = s; }

// The wake words may hold no phrase for this trigger; the built-in one is then shown, so that the
// toast still names something to say.
std::string spoken(VoiceTrigger trigger, std::string_view wake_words_json, std::string_view built_in) {
  return phrase_for_trigger(trigger, wake_words_json).value_or(std::string(built_in));
}

}  // namespace

std::string always_on_started_text(std::string_view wake_words_json) {
  return "Always-on mode active. Say '" + spoken(VoiceTrigger::StartDictation, wake_words_json, "start dictation") +
         "' to begin typing, '" + spoken(VoiceTrigger::StopDictation, wake_words_json, "stop dictation") + "' to pause.";
}

std::string dictation_paused_text(std::string_view wake_words_json) {
  return "Dictation paused. Say '" + spoken(VoiceTrigger::StartDictation, wake_words_json, "start dictation") +
         "' to resume.";
}

std::string_view always_on_state_text(AlwaysOnState s) {
  switch (s) {
    case AlwaysOnState::Disabled:
      return "disabled";
    case AlwaysOnState::Listening:
      return "listening";
    case AlwaysOnState::Dictating:
      return "dictating";
  }
  return "disabled";
}

// A blank is added only between two word characters: "start" followed by "dictation" becomes
// "start dictation", while "start," followed by "dictation" is joined as it is. Text with its own
// leading blank gets no second one.
void VoiceTriggerAccumulator::append(std::string_view text) {
  if (!text_.empty() && !text.empty() && text.front() != ' ' && ends_in_word_char(text_) &&
      starts_with_word_char_after_space(text))
    text_ += ' ';
  text_ += text;
  // Counted in characters, not bytes: exactly 100 are kept whole, 101 are cut to the last 50,
  // which leaves room for a phrase that is still being spoken.
  if (char_count(text_) > kAccumulatorLimit) text_ = text_processing::last_chars(text_, kAccumulatorKept);
}

std::optional<VoiceTrigger> voice_trigger_step(app_state::AppState& state, core::EventSink& events,
                                               VoiceTriggerAccumulator& accumulator, std::string& previous_segment,
                                               std::string_view processed_text) {
  accumulator.append(text_processing::strip_dictation_markers(processed_text));
  core::log_info(kDictationTarget, "[VOICE-TRIGGER-DEBUG] Accumulator: '{}' -> normalized: '{}'", accumulator.text(),
                 normalize_command_text(accumulator.text()));
  // Copied under the lock, so that matching and the toast text below work without holding the
  // preferences.
  const std::string wake_words = core::lock_or_recover(state.prefs_general)->wake_words;
  const auto trigger = match_voice_command(accumulator.text(), wake_words);
  if (!trigger) return std::nullopt;
  core::log_info(kDictationTarget, "[VOICE-TRIGGER] Detected: {}", voice_trigger_name(*trigger));
  // Without this the phrase would still be in the accumulator at the next final text and fire
  // again.
  accumulator.clear();

  std::string_view toast_type;
  std::string toast_message;
  switch (*trigger) {
    case VoiceTrigger::StartDictation:
      set_state(state, AlwaysOnState::Dictating);
      (void)events.emit_all(events::kAlwaysOnStateChanged, "\"dictating\"");
      core::log_info(kDictationTarget, "[VOICE-TRIGGER] Transitioned to Dictating state");
      toast_type = "dictating";
      toast_message = "Dictation started. Speaking now...";
      break;
    case VoiceTrigger::StopDictation:
      // The start time is set along with the phase, because listening_timeout_step measures from
      // it.
      set_state(state, AlwaysOnState::Listening);
      *core::lock_or_recover(state.always_on_listen_start) = core::clock().now();
      (void)events.emit_all(events::kAlwaysOnStateChanged, "\"listening\"");
      core::log_info(kDictationTarget, "[VOICE-TRIGGER] Transitioned to Listening state");
      toast_type = "listening";
      toast_message = dictation_paused_text(wake_words);
      break;
    case VoiceTrigger::StartMeetingRecording:
      (void)events.emit_all(events::kVoiceTriggerMeetingStart, "null");
      core::log_info(kDictationTarget, "[VOICE-TRIGGER] Meeting recording start requested");
      // Leaves before the toast and the resets below: a meeting or scratchpad trigger does not
      // change the phase, so the typer and the previous segment keep their contents.
      return trigger;
    case VoiceTrigger::StopMeetingRecording:
      (void)events.emit_all(events::kVoiceTriggerMeetingStop, "null");
      core::log_info(kDictationTarget, "[VOICE-TRIGGER] Meeting recording stop requested");
      return trigger;
    case VoiceTrigger::StartScratchpad:
      (void)events.emit_all(events::kVoiceTriggerScratchpad, "null");
      core::log_info(kDictationTarget, "[VOICE-TRIGGER] Scratchpad open requested");
      return trigger;
  }
  show_toast(events, toast_type, toast_message);
  {
    auto typer = core::lock_or_recover(state.streaming_typer);
    typer->typed.clear();
    typer->counter = 0;
  }
  previous_segment.clear();
  return trigger;
}

void act_on_voice_trigger(const std::shared_ptr<shell::Shell>& app, VoiceTrigger trigger) {
  auto actions = app->state().try_get<VoiceTriggerActions>();
  if (!actions) return;
  // Points into the registered actions, which the local handle keeps alive until the call below is
  // done.
  const std::function<void(const std::shared_ptr<shell::Shell>&)>* action = nullptr;
  switch (trigger) {
    case VoiceTrigger::StartMeetingRecording:
      action = &actions->start_meeting;
      break;
    case VoiceTrigger::StopMeetingRecording:
      action = &actions->stop_meeting;
      break;
    case VoiceTrigger::StartScratchpad:
      action = &actions->open_scratchpad;
      break;
    case VoiceTrigger::StartDictation:
    case VoiceTrigger::StopDictation:
      return;
  }
  // An action may be registered empty, and calling an empty std::function throws.
  if (action && *action) (*action)(app);
}

void end_always_on_phase(app_state::AppState& state, core::EventSink& events) {
  {
    // The test and the change share one lock, so of two callers only one sees the phase still on
    // and sends the event. The lock is released before the pages are told.
    auto phase = core::lock_or_recover(state.always_on_state);
    if (*phase == AlwaysOnState::Disabled) return;
    *phase = AlwaysOnState::Disabled;
  }
  *core::lock_or_recover(state.always_on_listen_start) = std::nullopt;
  (void)events.emit_all(events::kAlwaysOnStateChanged, "\"disabled\"");
}

void listening_timeout_step(app_state::AppState& state, core::EventSink& events) {
  {
    auto start = core::lock_or_recover(state.always_on_listen_start);
    // Exactly 300 seconds still count as listening. The phase is not tested here, and a switch to
    // Dictating leaves the start time in place, so callers must be in the Listening phase. The
    // block ends first because the same slot is locked again below.
    if (!start->has_value() || core::clock().now() - **start <= kListeningTimeout) return;
  }
  core::log_info(kDictationTarget, "[VOICE-TRIGGER] Listening timeout reached, disabling always-on");
  set_state(state, AlwaysOnState::Disabled);
  *core::lock_or_recover(state.always_on_listen_start) = std::nullopt;
  (void)events.emit_all(events::kAlwaysOnStateChanged, "\"disabled\"");
  (void)events.emit_all(events::kAlwaysOnTimeout, "null");
}

}  // namespace kelvra::live
