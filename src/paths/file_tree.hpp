#pragma once
// Copying and removing whole trees, for moves that a rename cannot make (another file
// system, a target in the way).

#include <expected>
#include <filesystem>

#include "core/error.hpp"

namespace kelvra::paths {

// Copies a folder tree (or a single file) to target. A folder: the target and every missing
// folder above it are created and each entry is copied in listing order, recursing; the
// first failure ends the copy and is returned, and what was copied so far stays. A file: the
// folders above the target are created and the contents copied, replacing a file there.
// A missing source fails with not-found.
std::expected<void, core::IoError> copy_dir_recursive(const std::filesystem::path& source,
                                                      const std::filesystem::path& target);

// Removes a folder with everything in it, or deletes anything else as a file. A symbolic
// link is removed itself, never what it points at.
std::expected<void, core::IoError> remove_path(const std::filesystem::path& path);

}  // namespace kelvra::paths
