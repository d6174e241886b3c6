#pragma once
// The shared end-of-turn detector, reached through this interface (tests give a fake).
// Releasing the last share frees its model session (the idle housekeeping and the shutdown
// rely on that).

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace kelvra::recognizers {

struct TurnDetector {
  virtual ~TurnDetector() = default;
  // (end of turn, confidence) for the text heard so far, or the detector's error.
  virtual std::expected<std::pair<bool, float>, std::string> predict(std::string_view text) {
    (void)text;
    return std::unexpected(std::string("Turn detector not loaded"));
  }
};

}  // namespace kelvra::recognizers
