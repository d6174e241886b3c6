#pragma once
// Meetings that ended without their history entry: the program was killed (or the machine
// lost power) while they recorded, so the recording is on disk and nothing lists it. At the
// next start each is listed in the history as a meeting whose recording can be replayed, its
// end pages repaired where the writer could not finish them. A recording the history once
// named (its item deleted, cleared or aged out) stays unlisted; a file a recorder of ours has
// open, or one written a moment ago, is left as it is; a file without audio is no recording.
// Nothing is deleted.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/events.hpp"
#include "core/slot.hpp"

namespace kelvra::state {
struct HistoryStore;
}

namespace kelvra::live {

inline constexpr std::string_view kRecoveredMeetingTitle = "Recovered meeting recording";

struct RecoveredMeeting {
  std::string history_id;
  // The meeting's files: one, or the microphone's and the speaker's.
  std::vector<std::filesystem::path> files;
};

// Lists every meeting recording ("meeting_<id>.ogg", or "meeting_<id>_mic.ogg" with
// "meeting_<id>_speaker.ogg") in recordings_dir that no history item names or named; the pages (when
// given) hear "history-updated" for each. Blocking.
std::vector<RecoveredMeeting> recover_unlisted_meetings(const core::SharedSlot<state::HistoryStore>& history,
                                                        const std::filesystem::path& recordings_dir,
                                                        core::EventSink* pages = nullptr);

}  // namespace kelvra::live
