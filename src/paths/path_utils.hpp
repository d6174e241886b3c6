#pragma once
// Two small path utilities: a file-name-safe form of an id, and putting the working
// directory back after a command changed it.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kelvra::paths {

// Keeps, in order, only the ASCII letters, digits, '-' and '_' of the text. Byte-wise: no
// locale is consulted, and every byte of a multi-byte character is dropped.
std::string sanitize_id(std::string_view text);

// Makes the saved folder the process's working directory again.
std::expected<void, core::IoError> restore_current_dir(std::filesystem::path saved);

}  // namespace kelvra::paths
