#pragma once
// The one UTF-8 decoder: well-formed sequences as Unicode defines them (no overlong forms,
// no encoded surrogates, nothing above U+10FFFF), and for ill-formed input the maximal
// subpart, so that every writer that repairs text replaces the same bytes.

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvra::core {

struct Utf8Sequence {
  // Bytes taken at the position: a whole well-formed sequence, or the maximal subpart of an
  // ill-formed one (the longest start of a well-formed sequence that is there, at least one
  // byte), which a repair replaces by one U+FFFD.
  std::size_t length = 0;
  bool valid = false;
  char32_t code_point = 0;  // when valid
};

// The sequence that starts at byte `i` (i < s.size()).
Utf8Sequence utf8_sequence_at(std::string_view s, std::size_t i);

bool is_valid_utf8(std::string_view s);

// The text with each ill-formed part replaced by U+FFFD; valid text comes back unchanged.
std::string to_valid_utf8(std::string_view s);

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace kelvra::core
