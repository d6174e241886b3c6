/*
 * Keeps one process-wide reporter in an atomic shared pointer, so background threads can report
 * failures while another thread installs or clears it.
 */
#include "core/events.hpp"

#include <atomic>

#include "core/event_names.hpp"
#include "core/json_string.hpp"
#include "core/log.hpp"

namespace kelvra::core {

namespace {
std::atomic<std::shared_ptr<BackgroundErrorReporter>>& reporter_slot() {
  static std::atomic<std::shared_ptr<BackgroundErrorReporter>> slot;
  return slot;
}
}  // namespace

void BackgroundErrorReporter::report(std::string_view text) const {
  log_info(kRootTarget, "[BACKGROUND ERROR] {}", text);
  // Logged first, so the text is recorded even without a sink; a failed emit is dropped.
  if (app_) (void)app_->emit_all(events::kBackgroundError, json_string(text));
}

void install_background_error_reporter(std::shared_ptr<BackgroundErrorReporter> reporter) {
  reporter_slot().store(std::move(reporter));
}

std::shared_ptr<BackgroundErrorReporter> background_error_reporter() { return reporter_slot().load(); }

void emit_background_error(std::string_view text) {
  // The local copy keeps the reporter alive if it is replaced mid-call.
  if (auto r = reporter_slot().load()) r->report(text);
}

}  // namespace kelvra::core
