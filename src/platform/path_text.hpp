#pragma once
// Paths as byte strings: what Linux stores as they are, and Windows as UTF-16, which these
// functions turn into UTF-8 and back.

#include <filesystem>
#include <string>
#include <string_view>

namespace kelvra::platform {

std::string path_bytes(const std::filesystem::path& p);
std::filesystem::path path_from_bytes(std::string_view bytes);

}  // namespace kelvra::platform
