#pragma once
// The recording modes as the shell's toggles, the tray and the start-up reach them: dictation
// (start and stop of its recording, always-on listening), live subtitles and the meeting
// recording. The implementation holds the application's state it needs; the shell only asks.
//
// The shell finds the one instance in the window shell's state registry.

#include <expected>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "core/tasks.hpp"
#include "records/command_results.hpp"

namespace kelvra::shell {
class Shell;
}

namespace kelvra::live {

class RecordingModes {
 public:
  virtual ~RecordingModes() = default;

  // Starts the dictation recording: "Recording started", or why not.
  virtual core::Task<core::TextResult<std::string>> start_recording() = 0;
  // Stops it: the session's last recognised text and its recording files.
  virtual core::Task<core::TextResult<records::RecordingResult>> stop_recording() = 0;
  // Whether the dictation recorder is capturing right now.
  virtual bool is_recording() = 0;
  // Switches always-on listening on when it is off, and off when it is on.
  virtual core::Task<core::TextResult<>> toggle_always_on_dictation() = 0;
  virtual core::Task<core::TextResult<>> start_subtitles() = 0;
  virtual core::Task<core::TextResult<records::MeetingRecordingResult>> stop_subtitles() = 0;
  // Starts the meeting recording when none runs and stops it otherwise; refreshes the tray.
  virtual core::Task<core::TextResult<>> toggle_meeting_recording() = 0;
};

// The modes as they run: each call goes to the mode's own functions with the application.
class LiveRecordingModes final : public RecordingModes {
 public:
  explicit LiveRecordingModes(std::weak_ptr<shell::Shell> app) : app_(std::move(app)) {}
  core::Task<core::TextResult<std::string>> start_recording() override;
  core::Task<core::TextResult<records::RecordingResult>> stop_recording() override;
  bool is_recording() override;
  core::Task<core::TextResult<>> toggle_always_on_dictation() override;
  core::Task<core::TextResult<>> start_subtitles() override;
  core::Task<core::TextResult<records::MeetingRecordingResult>> stop_subtitles() override;
  core::Task<core::TextResult<>> toggle_meeting_recording() override;

 private:
  std::weak_ptr<shell::Shell> app_;
};

}  // namespace kelvra::live
