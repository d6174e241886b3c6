#pragma once
// A keyboard that records what is typed, and a clock whose sleeps pass at once and go into
// the same record, so that a test sees keys and pauses in their order:
//   "open", "bs", "type c", "fail c", "sleep 5ms".
// The keyboard can refuse its sessions and fail a number of attempts first.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "platform/keyboard.hpp"

namespace kelvra::testing {

class KeyLog {
 public:
  void add(std::string line) {
    std::lock_guard lk(mutex_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() const {
    std::lock_guard lk(mutex_);
    return lines_;
  }
  // The lines without the pauses.
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.rfind("sleep ", 0) != 0) out.push_back(l);
    return out;
  }
  // What the keys leave in an empty text field: typed characters, Backspace erasing one.
  std::string screen() const {
    std::string s;
    for (auto& l : keys()) {
      if (l == "bs") {
        while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0x80) s.pop_back();
        if (!s.empty()) s.pop_back();
      } else if (l.rfind("type ", 0) == 0) {
        s += l.substr(5);
      }
    }
    return s;
  }
  void clear() {
    std::lock_guard lk(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class FakeKeyboard : public platform::Keyboard {
 public:
  explicit FakeKeyboard(std::shared_ptr<KeyLog> log) : log_(std::move(log)) {}

  // Sessions fail while this is set.
  bool refuse_sessions = false;
  // The first n attempts to type a character fail (each counts, retries included).
  int fail_first_chars = 0;
  // The first n Backspace clicks fail.
  int fail_first_backspaces = 0;
  // Every attempt to type this character fails.
  std::string always_failing_char;

  platform::KeyResult<std::unique_ptr<platform::KeyboardSession>> open_session() override {
    if (refuse_sessions) {
      log_->add("open failed");
      return std::unexpected(std::string("no display"));
    }
    log_->add("open");
    return std::make_unique<Session>(*this);
  }

 private:
  class Session : public platform::KeyboardSession {
   public:
    explicit Session(FakeKeyboard& k) : k_(k) {}
    platform::KeyResult<void> click_backspace() override {
      if (k_.fail_first_backspaces > 0) {
        --k_.fail_first_backspaces;
        k_.log_->add("fail bs");
        return std::unexpected(std::string("key refused"));
      }
      k_.log_->add("bs");
      return {};
    }
    platform::KeyResult<void> type_char(std::string_view c) override {
      if (k_.fail_first_chars > 0 || c == k_.always_failing_char) {
        if (k_.fail_first_chars > 0) --k_.fail_first_chars;
        k_.log_->add("fail " + std::string(c));
        return std::unexpected(std::string("key refused"));
      }
      k_.log_->add("type " + std::string(c));
      return {};
    }

   private:
    FakeKeyboard& k_;
  };

  std::shared_ptr<KeyLog> log_;
};

// Sleeps return at once, advance the time and are written to the log as "sleep <n>ms".
class KeyLogClock : public core::Clock {
 public:
  explicit KeyLogClock(std::shared_ptr<KeyLog> log) : log_(std::move(log)) {}
  std::chrono::steady_clock::time_point now() const override {
    std::lock_guard lk(mutex_);
    return now_;
  }
  std::chrono::system_clock::time_point system_now() const override {
    return std::chrono::system_clock::time_point{} + (now() - std::chrono::steady_clock::time_point{});
  }
  void sleep(std::chrono::nanoseconds d) override {
    {
      std::lock_guard lk(mutex_);
      now_ += d;
    }
    log_->add("sleep " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + "ms");
  }
  bool real_time() const override { return false; }

 private:
  std::shared_ptr<KeyLog> log_;
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point now_{};
};

}  // namespace kelvra::testing
