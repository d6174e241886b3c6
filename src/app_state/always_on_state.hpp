#pragma once
// The phase of always-on dictation. The application state holds it; its name is that of the
// live modes, which move it on.

#include <cstdint>

namespace kelvra::live {

enum class AlwaysOnState : std::uint8_t { Disabled = 0, Listening = 1, Dictating = 2 };

}  // namespace kelvra::live
