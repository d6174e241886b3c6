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

// A character with Unicode's White_Space property: the ASCII white space, U+0085, the no-break
// space, U+1680, the spaces U+2000 to U+200A, the line and paragraph separators, the narrow
// no-break, medium mathematical and ideographic spaces. (A fixed set, which ICU gives too:
// this is for code that cannot ask ICU.)
constexpr bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The text without the white space (as above) at its start, its end, or both; bytes that are
// not well-formed UTF-8 are no white space.
std::string_view utf8_trim_start(std::string_view s);
std::string_view utf8_trim_end(std::string_view s);
std::string_view utf8_trim(std::string_view s);

}  // namespace kelvra::core
