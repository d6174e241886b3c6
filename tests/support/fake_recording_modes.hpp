#pragma once
// Recording modes of tests: scripted answers, every call recorded, and a start or stop that
// can be held on the process clock (a fake clock in tests) to keep a toggle in flight.

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "live/recording_modes.hpp"

namespace kelvra::testing {

class FakeRecordingModes final : public live::RecordingModes {
 public:
  std::mutex mutex;
  std::vector<std::string> calls;
  std::expected<std::string, std::string> start_answer = std::string("Recording started");
  std::expected<records::RecordingResult, std::string> stop_answer = records::RecordingResult{};
  std::expected<void, std::string> answer = {};  // the other operations
  bool recording = false;
  // Held this long (on the process clock) inside start_recording and stop_recording.
  std::chrono::milliseconds hold{0};

  core::Task<std::expected<std::string, std::string>> start_recording() override {
    note("start_recording");
    if (hold.count() > 0) co_await core::sleep_for(hold);
    std::lock_guard lk(mutex);
    if (start_answer) recording = true;
    co_return start_answer;
  }
  core::Task<std::expected<records::RecordingResult, std::string>> stop_recording() override {
    note("stop_recording");
    if (hold.count() > 0) co_await core::sleep_for(hold);
    std::lock_guard lk(mutex);
    if (stop_answer) recording = false;
    co_return stop_answer;
  }
  bool is_recording() override {
    std::lock_guard lk(mutex);
    return recording;
  }
  core::Task<std::expected<void, std::string>> toggle_always_on_dictation() override {
    co_return noted("toggle_always_on_dictation");
  }
  core::Task<std::expected<void, std::string>> start_subtitles() override { co_return noted("start_subtitles"); }
  core::Task<std::expected<records::MeetingRecordingResult, std::string>> stop_subtitles() override {
    if (auto r = noted("stop_subtitles"); !r) co_return std::unexpected(r.error());
    co_return records::MeetingRecordingResult{};
  }
  core::Task<std::expected<void, std::string>> toggle_meeting_recording() override {
    co_return noted("toggle_meeting_recording");
  }

  std::vector<std::string> seen() {
    std::lock_guard lk(mutex);
    return calls;
  }

 private:
  void note(std::string call) {
    std::lock_guard lk(mutex);
    calls.push_back(std::move(call));
  }
  std::expected<void, std::string> noted(std::string call) {
    std::lock_guard lk(mutex);
    calls.push_back(std::move(call));
    return answer;
  }
};

}  // namespace kelvra::testing
