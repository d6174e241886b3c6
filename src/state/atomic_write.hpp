#pragma once
// The one way the program replaces a file: readers see the old content or the new one,
// never a half-written file. And the way a damaged state file is moved out of the way so
// that its store can start from defaults without destroying the user's data.

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/error.hpp"

namespace kelvra::state {

inline constexpr std::string_view kLogTarget = "nuvrel_kelvra::state";

// Writes bytes to a temporary file beside path (".<name>.<pid>.<n>.tmp", unique for every
// write, so writers of the same file in one process never share one), flushes it to the
// disk, renames it over path and flushes the folder. A missing folder is created first.
// A name too long to take that suffix within the file system's 255 bytes gives its temporary
// the name's beginning and a hash of the whole name ("<beginning>~<16 hex digits>") instead.
// Before writing, temporaries of the same file left by processes that no longer run are
// removed. On failure the target keeps its old content and the temporary file is removed.
//
// The file gets the permission bits asked for in mode; without them it keeps those of the
// file it replaces, and a new file gets the usual default (0666 less the umask). The
// temporary has the final bits from its creation on, so the content is never more readable
// than the file that holds it in the end.
std::expected<void, core::IoError> atomic_write(const std::filesystem::path& path, std::string_view bytes,
                                                std::optional<std::filesystem::perms> mode = std::nullopt);

// The mode for secrets, the sign-in session and credentials: the owner reads and writes.
inline constexpr std::filesystem::perms kOwnerOnly =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

// Renames a damaged file to "<name>.corrupted.<UTC stamp>" (like 20250102T030405Z, from the
// process clock) in its folder, replacing a file of that name, logs the move and returns the
// new path. A failed rename leaves the file where it was.
std::expected<std::filesystem::path, core::IoError> quarantine_corrupted(const std::filesystem::path& path);

}  // namespace kelvra::state
