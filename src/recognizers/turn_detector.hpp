#pragma once
// The shared end-of-turn detector. Placeholder: the real type replaces it. Releasing the
// last share frees its model session (the idle housekeeping and the shutdown rely on that).

namespace kelvra::recognizers {

struct TurnDetector {
  virtual ~TurnDetector() = default;
};

}  // namespace kelvra::recognizers
