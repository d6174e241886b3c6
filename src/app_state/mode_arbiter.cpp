/*
 * Decides whether a recording mode may start by scanning a constant table that pairs the mode
 * asked for with one flag of the application state. The first matching row whose flag is set
 * supplies the refusal text. Flags are read one after another, not as one snapshot, so the answer
 * holds only while the caller keeps modes from changing, for instance under mode_lock.
 */
#include "app_state/mode_arbiter.hpp"

#include <array>
#include <utility>

#include "app_state/app_state.hpp"
#include "core/error.hpp"
#include "core/slot.hpp"

namespace kelvra::app_state {

namespace {

// What a refusal looks at: the meeting flag, the subtitles flag, or dictation's typing flag.
enum class Running : std::uint8_t { meeting, subtitles, dictation };

struct Refusal {
  Mode mode;
  Running running;
  std::string_view text;
};

// Each mode's rows in the order they are asked.
constexpr std::array kRefusals{
    Refusal{Mode::dictation, Running::meeting, kDictationRefusedByMeeting},
    Refusal{Mode::dictation, Running::subtitles, kDictationRefusedBySubtitles},
    Refusal{Mode::meeting, Running::dictation, kMeetingRefusedByDictation},
    Refusal{Mode::subtitles, Running::dictation, kSubtitlesRefusedByDictation},
    Refusal{Mode::file_transcription, Running::meeting, kFileRefusedByMeeting},
    Refusal{Mode::file_transcription, Running::dictation, kFileRefusedByDictation},
    Refusal{Mode::replay, Running::meeting, kReplayRefusedByLiveModes},
    Refusal{Mode::replay, Running::subtitles, kReplayRefusedByLiveModes},
};

// A flag slot read strictly.
core::TextResult<bool> read_flag(const core::SharedSlot<bool>& slot) {
  auto guard = core::lock_or_text(slot);
  if (!guard) return std::unexpected(std::move(guard.error()));
  return **guard;
}

core::TextResult<bool> is_running(Running running, const AppState& state) {
  switch (running) {
    case Running::meeting:
      return read_flag(state.meeting_mode_active);
    case Running::subtitles:
      return state.subtitles_active.load();
    case Running::dictation:
      return read_flag(state.typing_active);
  }
  // The switch names every enumerator, so only a value cast from outside them gets here.
  return false;
}

}  // namespace

std::optional<std::string> refusal_to_start(Mode mode, const AppState& state) {
  for (const Refusal& row : kRefusals) {
    // For Mode::meeting only the dictation row passes, so running subtitles do not refuse a
    // meeting.
    if (row.mode != mode) continue;
    auto running = is_running(row.running, state);
    // An unreadable flag also blocks the start: its error text is returned just like a refusal.
    if (!running) return std::move(running.error());
    if (*running) return std::string(row.text);
  }
  return std::nullopt;
}

}  // namespace kelvra::app_state
