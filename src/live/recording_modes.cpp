/*
 * Forwards each mode call to the free function of the same name, after turning the weak
 * application handle into a strong one. The coroutines hand that reference over and pass the
 * result or error back unchanged; once the application is gone, they end with an error text
 * instead.
 */
#include "core/error.hpp"
#include "live/recording_modes.hpp"

#include "live/dictation.hpp"
#include "live/meeting.hpp"
#include "live/subtitles.hpp"

namespace kelvra::live {

namespace {
constexpr std::string_view kShuttingDown = "The application is shutting down";
}  // namespace

core::Task<core::TextResult<std::string>> LiveRecordingModes::start_recording() {
  auto app = app_.lock();
  if (!app) co_return std::unexpected(std::string(kShuttingDown));
  // The live:: qualifier is needed: inside the class the bare name finds this member, which takes
  // no arguments.
  co_return co_await live::start_recording(std::move(app));
}
core::Task<core::TextResult<records::RecordingResult>> LiveRecordingModes::stop_recording() {
  auto app = app_.lock();
  if (!app) co_return std::unexpected(std::string(kShuttingDown));
  co_return co_await live::stop_recording(std::move(app));
}
bool LiveRecordingModes::is_recording() {
  auto app = app_.lock();
  // A gone application counts as not recording; && stops before the null pointer is dereferenced.
  return app && live::is_recording(*app);
}
core::Task<core::TextResult<>> LiveRecordingModes::toggle_always_on_dictation() {
  auto app = app_.lock();
  if (!app) co_return std::unexpected(std::string(kShuttingDown));
  co_return co_await live::toggle_always_on_dictation(std::move(app));
}
core::Task<core::TextResult<>> LiveRecordingModes::start_subtitles() {
  auto app = app_.lock();
  if (!app) co_return std::unexpected(std::string(kShuttingDown));
  co_return co_await live::start_subtitles(std::move(app));
}
core::Task<core::TextResult<records::MeetingRecordingResult>> LiveRecordingModes::stop_subtitles() {
  // The only read of a member: after it the call relies on the local strong reference, not on this
  // object.
  auto app = app_.lock();
  if (!app) co_return std::unexpected(std::string(kShuttingDown));
  co_return co_await live::stop_subtitles(std::move(app));
}
core::Task<core::TextResult<>> LiveRecordingModes::toggle_meeting_recording() {
  auto app = app_.lock();
  if (!app) co_return std::unexpected(std::string(kShuttingDown));
  co_return co_await live::toggle_meeting_recording(std::move(app));
}

}  // namespace kelvra::live
