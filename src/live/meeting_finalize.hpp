#pragma once
// The end of a meeting: every recognised word gets a speaker, the words become speaker turns,
// the files beside the recording are written (the debug listing, the speaker turns, the
// diarized transcript, the word timestamps), the meeting's job is queued (with the pipeline
// resolved here) and the meeting is stored in the history. Without speaker segments or word timings the transcript is still
// kept: both sides' texts, the microphone as "YOU", become the speaker-turns text.

#include <string>
#include <string_view>
#include <vector>

#include "diarization/diarizer.hpp"
#include "records/command_results.hpp"
#include "records/diarization.hpp"
#include "records/transcript.hpp"

namespace kelvra::shell {
class Shell;
}
namespace kelvra::app_state {
class AppState;
}

namespace kelvra::live {

// The meetings' log target, which the mode, its finalisation and the replay share.
inline constexpr std::string_view kMeetingTarget = "nuvrel_kelvra::commands::recording::meeting";

inline constexpr std::string_view kPipelineTranscribeDiarize = "builtin-transcribe-diarize";
inline constexpr std::string_view kPipelineFullMeeting = "builtin-full-meeting";

// The speaker id the far end gets as a whole when no diarizer told its voices apart.
inline constexpr std::uint64_t kUndividedRemoteSpeaker = 0;

// What the meeting stop collected.
struct MeetingCapture {
  std::vector<records::SpeakerSegment> segments;
  std::vector<diarization::SpeakerSimilarityPair> pairs;
  std::vector<records::TranscriptSegment> local_segments;
  std::vector<records::TranscriptSegment> remote_segments;
  std::vector<std::string> audio_paths;
  bool mixed_mode = false;
  // A replay's: its own log texts, and a debug listing of its one side in alignment order.
  bool replay = false;
};

// The pipeline of a meeting's job: the transcription with speakers alone when no AI mode is
// active (performance profile "off"), else the user's default meeting pipeline or the full one.
std::string resolve_meeting_pipeline(app_state::AppState& state);

// Blocking (file writes): run it on the blocking pool. Never fails; what went wrong is logged.
records::MeetingRecordingResult finalize_meeting(shell::Shell& app, app_state::AppState& state, MeetingCapture capture);

// The segments' texts without surrounding white space, the empty ones left out, in order.
std::vector<std::string> collect_nonempty_trimmed(const std::vector<records::TranscriptSegment>& segments);

// The debug listing written beside the recording.
std::string debug_diarization_listing(const std::vector<records::SpeakerSegment>& segments,
                                      const std::vector<records::WordSpan>& alignment_words, bool mixed_mode,
                                      const std::vector<records::SpeakerWord>& merged, std::size_t local_segment_count,
                                      bool replay = false);

}  // namespace kelvra::live
