#pragma once
// Where named events with compact JSON payloads go: to every window, or to one label.
// Emitting never blocks on the main thread; a failure is reported as false and is the
// caller's to ignore.

#include <memory>
#include <string_view>

namespace kelvra::core {

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual bool emit_all(std::string_view event, std::string_view payload_json) = 0;
  virtual bool emit_to(std::string_view label, std::string_view event, std::string_view payload_json) = 0;
};

// Shows a failure of background work to the user: one info line
// "[BACKGROUND ERROR] <text>" and a "background-error" event to every window.
class BackgroundErrorReporter {
 public:
  explicit BackgroundErrorReporter(std::shared_ptr<EventSink> app) : app_(std::move(app)) {}
  void report(std::string_view text) const;

 private:
  std::shared_ptr<EventSink> app_;
};

// The process-wide reporter slot: holds at most one reporter; installing releases the one before.
void install_background_error_reporter(std::shared_ptr<BackgroundErrorReporter> reporter);
std::shared_ptr<BackgroundErrorReporter> background_error_reporter();

// Reports through the installed reporter; does nothing while none is installed.
void emit_background_error(std::string_view text);

}  // namespace kelvra::core
