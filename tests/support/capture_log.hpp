/*
 * Keeps log records in memory so that a test can search them. ScopedLogCapture installs a
 * CapturingLogSink on construction; write appends under a mutex, and the readers hand out copies,
 * so other threads may go on logging meanwhile.
 */
#pragma once
// Captures every log record while it exists (and restores the sink that was installed before).

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.hpp"

namespace kelvra::testing {

// Owns its strings, so a record stays readable after the write call that delivered it.
struct CapturedLog {
  core::LogLevel level;
  std::string target;
  std::string message;
};

class CapturingLogSink : public core::LogSink {
 public:
  void write(const core::LogRecord& r) override {
    std::lock_guard lk(mutex_);
    records_.push_back({r.level, std::string(r.target), std::string(r.message)});
  }
  std::vector<CapturedLog> records() const {
    std::lock_guard lk(mutex_);
    return records_;
  }
  // Records whose message contains the text.
  std::vector<CapturedLog> matching(const std::string& text) const {
    std::vector<CapturedLog> out;
    // Goes through records(), which takes the lock itself; holding the non-recursive mutex_ here
    // as well would deadlock.
    for (auto& r : records())
      if (r.message.find(text) != std::string::npos) out.push_back(r);
    return out;
  }
  void clear() {
    std::lock_guard lk(mutex_);
    records_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedLog> records_;
};

class ScopedLogCapture {
 public:
  ScopedLogCapture() : sink_(std::make_shared<CapturingLogSink>()), previous_(core::install_log_sink(sink_)) {}
  ~ScopedLogCapture() { core::install_log_sink(previous_); }
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;
  CapturingLogSink& sink() { return *sink_; }
  std::vector<CapturedLog> records() const { return sink_->records(); }
  std::vector<CapturedLog> matching(const std::string& text) const { return sink_->matching(text); }

 private:
  // Must stay declared before previous_, whose initializer already passes sink_ to
  // install_log_sink.
  std::shared_ptr<CapturingLogSink> sink_;
  std::shared_ptr<core::LogSink> previous_;
};

}  // namespace kelvra::testing
