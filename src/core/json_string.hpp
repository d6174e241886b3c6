#pragma once
// Appends a text as a JSON string literal: quotes, backslashes and control characters
// escaped, everything else (including non-ASCII UTF-8) written as it is.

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
