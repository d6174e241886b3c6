#pragma once
// Unpacking a downloaded archive (zip, tar with gzip, xz, bzip2 or zstd) into a folder. Every
// member stays inside the folder: a member whose path is absolute or has a ".." component, and
// every link member (symbolic or hard), is refused and the extraction stops with an error.
// Only regular files and folders are written; permissions are the member's own read and
// execute bits for the owner, never set-id bits.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace kelvra::download {

// Without a size of its own, an archive may unpack to this many times its own size (and
// always to kExtractFloor): enough for compressed model files, far short of a bomb's.
inline constexpr std::uint64_t kExtractRatioLimit = 20;
inline constexpr std::uint64_t kExtractFloor = std::uint64_t{16} << 20;

struct ExtractOptions {
  // The most the members may hold together (their sizes as written, holes counted); none:
  // kExtractRatioLimit times the archive's size, at least kExtractFloor.
  std::optional<std::uint64_t> max_bytes;
  // Asked before each member and each block; true ends the extraction ("Extraction cancelled").
  std::function<bool()> should_stop;
};

// Extracts archive into destination (created when missing). Errors name the archive's
// problem ("Unsafe archive member: ../x", "Archive unpacks to more than N bytes") or the
// reader's own text. Members already written stay in destination on an error.
core::Result<void> extract_archive(const std::filesystem::path& archive, const std::filesystem::path& destination,
                                   const ExtractOptions& options = {});

}  // namespace kelvra::download
