#pragma once
// The mode arbiter: which recording mode may start while others run. Every start of a mode
// (dictation, a meeting, subtitles, a file transcription, a replay) asks it before it does
// anything, so that the rules and their texts live in one table.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvra::app_state {

class AppState;

enum class Mode : std::uint8_t { dictation, meeting, subtitles, file_transcription, replay };

// What the user is told when a start is refused, one text per refusal.
inline constexpr std::string_view kDictationRefusedByMeeting =
    "Cannot start dictation while a meeting is recording. Stop the meeting first.";
inline constexpr std::string_view kDictationRefusedBySubtitles =
    "Cannot start dictation while subtitles are running. Stop subtitles first.";
inline constexpr std::string_view kMeetingRefusedByDictation =
    "Cannot start a meeting while dictation is active. Stop dictation first.";
inline constexpr std::string_view kSubtitlesRefusedByDictation =
    "Cannot start subtitles while dictation is active. Stop dictation first.";
inline constexpr std::string_view kFileRefusedByMeeting = "Cannot transcribe file while Meeting Mode is active.";
inline constexpr std::string_view kFileRefusedByDictation = "Cannot transcribe file while Dictation Mode is active.";
// A replay would replace the live meeting's transcriber and feed its diarizer.
inline constexpr std::string_view kReplayRefusedByLiveModes =
    "Cannot replay a recording while a meeting or subtitles are running. Stop them first.";

// Why the mode may not start now: the text of the first of its refusals whose mode runs,
// asked in the table's order (so a dictation start during a meeting with subtitles on is
// refused for the meeting). A flag whose slot is poisoned stops the asking with the poison
// text. Nothing: the mode may start.
std::optional<std::string> refusal_to_start(Mode mode, const AppState& state);

}  // namespace kelvra::app_state
