#pragma once
// The two ways the program ends, each with its clean-up over the application state before the
// process is terminated:
//  - the user quits (the tray's Quit, the exit_app command): ShutdownSequence, which makes one
//    attempt at the model-loading lock and goes on without it when a load holds it;
//  - the window shell asks to exit: exit_requested_cleanup, which waits for a running model
//    load (at most kModelLockWaitLimit) and leaves the microphone recorder in place.
// Both stop the diarizer, the captures and the recognition streams, then join the transcription
// service's processing thread with no slot lock held. The callers then save the window
// geometry and end the process at once with code 0, without the window shell's own exit work.

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "core/tasks.hpp"

namespace kelvra::shell {
class Shell;
enum class RunEvent;
}
namespace kelvra::records {
struct MeetingTranscripts;
}

namespace kelvra::app_state {
class AppState;
}

namespace kelvra::app {

inline constexpr std::chrono::milliseconds kShutdownCleanupDelay{50};
inline constexpr std::chrono::seconds kModelLockWaitLimit{5};

// Ends the process with the code. The program's: flush the log, then _Exit (detached threads
// still run, so no static destructor may run under them). Tests record the call instead.
using Terminate = std::function<void(int code)>;
[[noreturn]] void terminate_process(int code);

// Where the segments of a meeting cut short by the exit go; the shutdown hooks leave it empty
// for keep_segments_beside_recording.
using KeepMeetingSegments = std::function<void(const records::MeetingTranscripts&)>;

// Writes the segments as "<recording stem>.exit-transcripts.json" beside the file that the
// recording service is writing, or, with no recording known, as
// "meeting-<UTC stamp>.exit-transcripts.json" in the meeting recordings folder. Logs the
// outcome; never fails outward.
void keep_segments_beside_recording(const app_state::AppState& state, const records::MeetingTranscripts& segments);

struct ShutdownHooks {
  KeepMeetingSegments keep_meeting_segments;  // empty: keep_segments_beside_recording
  Terminate terminate;                        // empty: terminate_process
};

// The user's quit.
class ShutdownSequence {
 public:
  explicit ShutdownSequence(std::shared_ptr<app_state::AppState> state, KeepMeetingSegments keep = {});
  // Runs every step; nothing fails outward.
  core::Task<void> run();

 private:
  std::shared_ptr<app_state::AppState> state_;
  KeepMeetingSegments keep_;
};

// The clean-up of the window shell's exit request.
core::Task<void> exit_requested_cleanup(std::shared_ptr<app_state::AppState> state, KeepMeetingSegments keep = {});

// Run events of the window shell; only the exit request is acted on.
using RunEvent = shell::RunEvent;

// On the main thread. The exit request: logs, runs exit_requested_cleanup on the task runtime
// while this thread waits, saves the window geometry and terminates with 0.
void on_run_event(shell::Shell& app, RunEvent event, const ShutdownHooks& hooks = {});

// The start-up's registration of on_run_event with the window shell (which it holds weakly).
void attach_run_event_handler(const std::shared_ptr<shell::Shell>& app, ShutdownHooks hooks = {});

// The tray's Quit, on the main thread: ShutdownSequence on the task runtime while this thread
// waits, the window geometry saved, terminate with 0.
void quit_from_tray(shell::Shell& app, const ShutdownHooks& hooks = {});

// The body of the exit_app command, a task: the same as quit_from_tray with its own two log
// lines around it; it never answers the page.
core::Task<void> exit_app(std::shared_ptr<shell::Shell> app, ShutdownHooks hooks = {});

}  // namespace kelvra::app
