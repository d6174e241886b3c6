#pragma once
// ASCII white space and trimming by it: the space, tab, line feed, carriage return, form feed
// and vertical tab, byte by byte. Text that must treat Unicode white space as space (no-break
// space, ideographic space, ...) decodes it instead (text_processing).

#include <string_view>

namespace kelvra::core {

constexpr bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The text without the ASCII white space at its start.
constexpr std::string_view ascii_trim_start(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  return s;
}

// The text without the ASCII white space at its end.
constexpr std::string_view ascii_trim_end(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// The text without the ASCII white space at either end (empty when that is all there is).
constexpr std::string_view ascii_trim(std::string_view s) { return ascii_trim_end(ascii_trim_start(s)); }

}  // namespace kelvra::core
