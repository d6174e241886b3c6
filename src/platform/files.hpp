#pragma once
// The file operations of the atomic writer and of the append-only logs, in the form each
// system makes durable. Failures are error codes in the generic (errno) category where the
// system's code has an equivalent, else in the system category.

#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

namespace kelvra::platform {

// Creates path anew (a file of that name left behind is deleted first, never opened),
// writes all of bytes, flushes them to the disk and closes the file. With mode the file
// gets exactly those permission bits from its creation on (Linux); on Windows a mode
// without the owner's write bit makes the file read-only, other bits have no meaning there.
std::error_code write_new_file_durably(const std::filesystem::path& path, std::string_view bytes,
                                       std::optional<std::filesystem::perms> mode);

// The permission bits of an existing regular file, to be kept by its replacement. Nothing
// when there is no such file, and always nothing on Windows, where files have no modes.
std::optional<std::filesystem::perms> regular_file_mode(const std::filesystem::path& path);

// Moves from over to in one step, replacing a file at to (rename(2); MoveFileExW with
// MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH).
std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Makes a rename in folder durable where the system needs the folder flushed for it
// (Linux); best effort, without a result.
void sync_folder(const std::filesystem::path& folder);

// Copies the content of the file from to to, replacing a file at to.
std::error_code copy_file_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Appends bytes to path with one write, creating the file when missing; durable: flushed to
// the disk before it returns. The error of the open, of the write (a write that takes only
// part of the bytes is an I/O error) or of the flush.
std::error_code append_to_file(const std::filesystem::path& path, std::string_view bytes, bool durable = false);

}  // namespace kelvra::platform
