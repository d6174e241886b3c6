/*
 * Does the file operations with plain system calls and hands back errno as an error code. A
 * durable replacement is made of three calls in order: write_new_file_durably puts the content on
 * disk under another name, replace_file renames it over the target, and sync_folder flushes the
 * folder so that the rename itself lasts. append_to_file stands apart: it adds to the end of a
 * file with one write.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kelvra::platform {

namespace fs = std::filesystem;

namespace {

// Must come right after the failed call, since any later call may change errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // A write that takes nothing would loop for ever.
    if (n == 0) return std::make_error_code(std::errc::io_error);
    // A write may take part of the bytes; the rest goes in the next round.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Creates the file anew, never opening an existing one, which might be more readable than
// the final mode.
int create_new(const fs::path& path, mode_t bits) {
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
  int fd = ::open(path.c_str(), flags, bits);
  // One retry: if another file takes the name between the unlink and the second open, that open
  // fails with EEXIST.
  if (fd < 0 && errno == EEXIST && ::unlink(path.c_str()) == 0) fd = ::open(path.c_str(), flags, bits);
  return fd;
}

}  // namespace

std::error_code write_new_file_durably(const fs::path& path, std::string_view bytes, std::optional<fs::perms> mode) {
  const mode_t bits = mode ? static_cast<mode_t>(*mode & fs::perms::all) : 0666;
  const int fd = create_new(path, bits);
  if (fd < 0) return last_error();
  std::error_code written;
  // Set past the umask.
  if (mode && ::fchmod(fd, bits) != 0) written = last_error();
  if (!written) written = write_all(fd, bytes);
  // Flushed before the close and the caller's rename, so that the new name cannot come to stand
  // for content not yet on disk.
  if (!written && ::fsync(fd) != 0) written = last_error();
  // The first error is the one reported; a failing close counts only when nothing failed before.
  if (::close(fd) != 0 && !written) written = last_error();
  return written;
}

std::optional<fs::perms> regular_file_mode(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return static_cast<fs::perms>(st.st_mode & 0777);
  return std::nullopt;
}

std::error_code replace_file(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

std::error_code copy_file_replacing(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  return ec;
}

std::error_code append_to_file(const fs::path& path, std::string_view bytes, bool durable) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return last_error();
  // One write call, so that lines of concurrent appenders never mix within a line.
  ssize_t n = 0;
  do {
    n = ::write(fd, bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  std::error_code ec;
  if (n < 0)
    ec = last_error();
  else if (static_cast<std::size_t>(n) != bytes.size())
    ec = std::make_error_code(std::errc::io_error);
  if (!ec && durable && ::fdatasync(fd) != 0) ec = last_error();
  ::close(fd);
  return ec;
}

}  // namespace kelvra::platform
