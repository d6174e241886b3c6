/*
 * Linux paths are byte strings already, so both directions copy them without conversion.
 */
#include "platform/path_text.hpp"

namespace kelvra::platform {

std::string path_bytes(const std::filesystem::path& p) { return p.native(); }

std::filesystem::path path_from_bytes(std::string_view bytes) { return std::filesystem::path(std::string(bytes)); }

}  // namespace kelvra::platform
