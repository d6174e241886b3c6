#pragma once
// Speech meant as instructions rather than text: the comparison form of a text, the voice
// triggers (the user's wake words, else built-in phrases), the user's text shortcuts and the
// spoken editing commands with their main-thread actions. Everything but the actions is pure.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/slot.hpp"
#include "platform/keyboard.hpp"
#include "records/settings_parts.hpp"
#include "typing/streaming_typer.hpp"

namespace kelvra::live {

inline constexpr std::string_view kCommandsTarget = "nuvrel_kelvra::commands::recording::common";

enum class VoiceTrigger { StartDictation, StopDictation, StartMeetingRecording, StopMeetingRecording, StartScratchpad };

// The variant's name, as the trigger log lines print it.
std::string_view voice_trigger_name(VoiceTrigger t);

// Lower-cased, only letters, digits and white space kept, trimmed at both ends.
std::string normalize_command_text(std::string_view text);

// The trigger of the first wake word (JSON list of {trigger, action}) contained in the text;
// when the list is not valid JSON or empty, of the first built-in phrase contained.
std::optional<VoiceTrigger> match_voice_command(std::string_view text, std::string_view wake_words_json);

// The phrase that says the trigger under the same rules: the first wake word of its action;
// when the list is not valid JSON or empty, its short built-in phrase ("start dictation").
// Nothing when the list has no wake word for it.
std::optional<std::string> phrase_for_trigger(VoiceTrigger trigger, std::string_view wake_words_json);

// The text with each shortcut's first occurrence (ignoring case) replaced by its expansion, in
// list order; the expansion alone when the whole text is a shortcut's trigger.
std::string match_shortcut_trigger(std::string_view text, std::span<const records::Shortcut> shortcuts);

enum class SpokenCommand { StartOver, StartOverCombined, CopyText, InsertDate, InsertTime };

// The spoken editing command the segment is, if any; "command start over" is also found split
// over the previous segment and this one.
std::optional<SpokenCommand> match_spoken_command(std::string_view segment, std::string_view previous_segment);

// Whether the command's switch in the voice-command settings (a JSON object of flags:
// startOver, copyText, insertDate, insertTime) is on. A switch that is missing, or a text
// that is not such an object, leaves it on, as the default settings have them all.
bool spoken_command_enabled(SpokenCommand command, std::string_view voice_commands_json);

// The local date as month/day/two-digit year and the local time as 24-hour h:m:s, two digits
// each ("03/05/25", "14:07:09").
std::string local_date_text(std::chrono::system_clock::time_point when);
std::string local_time_text(std::chrono::system_clock::time_point when);

// The actions, run on the main thread. Start over only makes the typer forget what it typed;
// the inserts type the date or time through update_text.
void start_over_action(const core::SharedSlot<typing::StreamingTyper>& typer);
void start_over_combined_action(const core::SharedSlot<typing::StreamingTyper>& typer);
void insert_date_action(const core::SharedSlot<typing::StreamingTyper>& typer, platform::Keyboard& keyboard);
void insert_time_action(const core::SharedSlot<typing::StreamingTyper>& typer, platform::Keyboard& keyboard);

// What the dictation thread posts, in order, for a recognised command: first the erasure of
// what the segment's partial results put on screen (the segment's screen record is emptied
// here), so that the command's words do not stay in the document and the next segment does
// not erase by a stale length; then the command's action (none for copy text, which is only
// logged).
std::vector<std::move_only_function<void()>> spoken_command_tasks(SpokenCommand command, std::string& segment_screen,
                                                                  core::SharedSlot<typing::StreamingTyper> typer,
                                                                  std::shared_ptr<platform::Keyboard> keyboard);

}  // namespace kelvra::live
