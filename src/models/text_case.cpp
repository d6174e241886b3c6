/*
 * Changes only the letters A to Z and a to z, byte by byte, so multi-byte UTF-8 sequences pass
 * through unchanged and the result keeps the input's length; comparison lower-cases copies of both
 * sides.
 */
#include "models/text_case.hpp"

namespace kelvra::models {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool iequals(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

}  // namespace kelvra::models
