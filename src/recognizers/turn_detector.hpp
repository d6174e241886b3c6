#pragma once
// The shared end-of-turn detector. Placeholder: the real type replaces it.

namespace kelvra::recognizers {

struct TurnDetector {};

}  // namespace kelvra::recognizers
