#pragma once
// Reading a whole file as UTF-8 text, with the operating system's error when it cannot be read.

#include <expected>
#include <filesystem>
#include <string>

#include "core/error.hpp"

namespace kelvra::state {

// The file's bytes; fails with the system's error (a folder is "Is a directory"), or with
// "stream did not contain valid UTF-8" when the bytes are not UTF-8 text.
std::expected<std::string, core::IoError> read_text_file(const std::filesystem::path& path);

}  // namespace kelvra::state
