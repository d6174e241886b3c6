#pragma once
// ASCII case changes and searches for the model names and language codes, which are ASCII
// where the markers they carry are concerned; other bytes stay as they are.

#include <string>
#include <string_view>

namespace kelvra::models {

std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
bool contains(std::string_view text, std::string_view part);
bool iequals(std::string_view a, std::string_view b);

}  // namespace kelvra::models
