#pragma once
// An event sink that records every emission.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/events.hpp"

namespace kelvra::testing {

struct RecordedEvent {
  std::optional<std::string> label;  // absent: sent to every window
  std::string event;
  std::string payload;
};

class RecordingEventSink : public core::EventSink {
 public:
  bool emit_all(std::string_view event, std::string_view payload) override {
    if (on_emit_) on_emit_(event, payload);
    std::lock_guard lk(mutex_);
    events_.push_back({std::nullopt, std::string(event), std::string(payload)});
    return !fail_;
  }
  // Called with every event sent to all windows, before it is recorded, on the emitting
  // thread: what the rest of the program had done when the event went out. Set before use.
  void set_on_emit(std::function<void(std::string_view, std::string_view)> hook) { on_emit_ = std::move(hook); }
  bool emit_to(std::string_view label, std::string_view event, std::string_view payload) override {
    std::lock_guard lk(mutex_);
    events_.push_back({std::string(label), std::string(event), std::string(payload)});
    return !fail_;
  }
  std::vector<RecordedEvent> events() const {
    std::lock_guard lk(mutex_);
    return events_;
  }
  std::vector<RecordedEvent> named(const std::string& name) const {
    std::vector<RecordedEvent> out;
    for (auto& e : events())
      if (e.event == name) out.push_back(e);
    return out;
  }
  void clear() {
    std::lock_guard lk(mutex_);
    events_.clear();
  }
  // Makes every later emission report failure (it is still recorded).
  void set_failing(bool f) {
    std::lock_guard lk(mutex_);
    fail_ = f;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedEvent> events_;
  bool fail_ = false;
  std::function<void(std::string_view, std::string_view)> on_emit_;
};

}  // namespace kelvra::testing
