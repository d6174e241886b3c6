#pragma once
// Whether a replay runs, for the live modes that refuse to start during one. Apart from the
// replay itself so that those modes, which the replay drives in turn, need not include it.

#include <string_view>

namespace kelvra::live {

// Whether a replay runs now, from the moment it holds the mode lock to its end. Dictation
// shares no slot with a replay: its stop does not wait for one, and its start is refused.
// A meeting or subtitles would take over the replay's transcriber and diarizer slots: their
// starts are refused at once too, as the replay refuses while they run.
bool replay_running();
inline constexpr std::string_view kDictationRefusedByReplay =
    "Cannot start dictation while a recording is being replayed. Try again when the replay has finished.";
inline constexpr std::string_view kMeetingRefusedByReplay =
    "Cannot start a meeting while a recording is being replayed. Try again when the replay has finished.";
inline constexpr std::string_view kSubtitlesRefusedByReplay =
    "Cannot start subtitles while a recording is being replayed. Try again when the replay has finished.";

// Marks a replay as running for its lifetime (the replay's body holds one).
class ReplayInProgress {
 public:
  ReplayInProgress();
  ~ReplayInProgress();
  ReplayInProgress(const ReplayInProgress&) = delete;
  ReplayInProgress& operator=(const ReplayInProgress&) = delete;
};

}  // namespace kelvra::live
