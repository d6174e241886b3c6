#pragma once
// What dictation has typed so far into the focused program. Placeholder: the real type
// replaces it.

#include <cstdint>
#include <string>

namespace kelvra::live {

struct StreamingTyper {
  std::string typed;
  std::uint32_t counter = 0;
};

}  // namespace kelvra::live
