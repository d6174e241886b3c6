#pragma once
// Unpacking a downloaded archive (zip, tar with gzip, xz, bzip2 or zstd) into a folder. Every
// member stays inside the folder: a member whose path is absolute or has a ".." component, and
// every link member (symbolic or hard), is refused and the extraction stops with an error.
// Only regular files and folders are written; permissions are the member's own read and
// execute bits for the owner, never set-id bits.

#include <filesystem>
#include <string>

#include "core/error.hpp"

namespace kelvra::download {

// Extracts archive into destination (created when missing). Errors name the archive's
// problem ("Unsafe archive member: ../x") or the reader's own text.
core::Result<void> extract_archive(const std::filesystem::path& archive, const std::filesystem::path& destination);

}  // namespace kelvra::download
