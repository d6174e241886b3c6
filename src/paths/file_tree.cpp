/*
 * Copies and removes trees with the non-throwing filesystem calls, handing each failure back as a
 * core::IoError. Copying follows a link at the source, while removal acts on the link itself.
 */
#include "paths/file_tree.hpp"

#include <system_error>

#include "platform/files.hpp"

namespace kelvra::paths {

namespace fs = std::filesystem;

namespace {
std::unexpected<core::IoError> io_fail(const std::error_code& ec) {
  return std::unexpected(core::IoError::from_error_code(ec));
}
}  // namespace

std::expected<void, core::IoError> copy_dir_recursive(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  // status follows links, so a link to a folder is copied as a real folder with its contents.
  const auto st = fs::status(source, ec);
  if (ec) return io_fail(ec);

  if (fs::is_directory(st)) {
    fs::create_directories(target, ec);
    if (ec) return io_fail(ec);
    fs::directory_iterator it(source, ec);
    if (ec) return io_fail(ec);
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      const auto& entry = *it;
      auto copied = copy_dir_recursive(entry.path(), target / entry.path().filename());
      if (!copied) return copied;
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops as if
    // finished; only ec tells a broken listing from a complete one.
    if (ec) return io_fail(ec);
    return {};
  }

  if (target.has_parent_path()) {
    fs::create_directories(target.parent_path(), ec);
    if (ec) return io_fail(ec);
  }
  ec = platform::copy_file_replacing(source, target);
  if (ec) return io_fail(ec);
  return {};
}

std::expected<void, core::IoError> remove_path(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  if (ec) return io_fail(ec);
  if (fs::is_directory(st)) {
    fs::remove_all(path, ec);
  } else {
    fs::remove(path, ec);
  }
  if (ec) return io_fail(ec);
  return {};
}

}  // namespace kelvra::paths
