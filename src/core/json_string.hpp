#pragma once
// Appends a text as a JSON string literal: quotes, backslashes and control characters
// escaped, well-formed UTF-8 written as it is. Each ill-formed part of the text (its maximal
// subpart, see core/utf8.hpp) is written as U+FFFD, since the readers refuse a string that is
// not UTF-8 and a writer must never produce what its own reader refuses.

#include <string>
#include <string_view>

namespace kelvra::core {

void append_json_string(std::string& out, std::string_view text);

inline std::string json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_json_string(out, text);
  return out;
}

}  // namespace kelvra::core
