#include "state/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/log.hpp"

namespace kelvra::state {

namespace fs = std::filesystem;

namespace {

std::unexpected<core::IoError> last_error() { return std::unexpected(core::IoError::last_os_error()); }

std::unexpected<core::IoError> invalid_input(std::string message) {
  return std::unexpected(core::IoError::custom(core::IoErrorKind::InvalidInput, std::move(message)));
}

// A path names something inside a folder only when it has more than a root.
bool has_parent(const fs::path& p) { return p.has_relative_path(); }

std::string unique_temp_name(const fs::path& file_name) {
  static std::atomic<unsigned long long> sequence{0};
  return fmt::format(".{}.{}.{}.tmp", file_name.native(), ::getpid(), sequence.fetch_add(1) + 1);
}

std::expected<void, core::IoError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return std::unexpected(core::IoError::custom(core::IoErrorKind::WriteZero, "failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, core::IoError> write_synced(const fs::path& temp, std::string_view bytes) {
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return last_error();
  auto written = write_all(fd, bytes);
  if (written && ::fsync(fd) != 0) written = last_error();
  if (::close(fd) != 0 && written) written = last_error();
  return written;
}

// Makes the rename itself durable. Some file systems cannot sync a folder; the new content
// is in place either way, so this is best effort.
void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

std::expected<void, core::IoError> atomic_write(const fs::path& path, std::string_view bytes) {
  if (!has_parent(path)) return invalid_input("atomic_write: path has no parent: " + path.string());
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    struct stat st {};
    if (::stat(parent.c_str(), &st) != 0) {
      std::error_code ec;
      fs::create_directories(parent, ec);
      if (ec) return std::unexpected(core::IoError::from_error_code(ec));
    }
  }
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") {
    return invalid_input("atomic_write: path has no file name: " + path.string());
  }

  const fs::path temp = parent / unique_temp_name(name);
  auto result = write_synced(temp, bytes);
  if (result && ::rename(temp.c_str(), path.c_str()) != 0) result = last_error();
  if (!result) {
    ::unlink(temp.c_str());
    return result;
  }
  sync_folder(parent);
  return {};
}

std::expected<fs::path, core::IoError> quarantine_corrupted(const fs::path& path) {
  const std::time_t now = std::chrono::system_clock::to_time_t(core::clock().system_now());
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  const std::string stamp = fmt::format("{:%Y%m%dT%H%M%SZ}", utc);

  fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") name = "unknown";
  if (!has_parent(path)) return invalid_input("quarantine_corrupted: no parent for " + path.string());

  fs::path target = path.parent_path() / (name.native() + ".corrupted." + stamp);
  if (::rename(path.c_str(), target.c_str()) != 0) return last_error();
  core::log_error(kLogTarget, "[State] Quarantined corrupted {} \u2192 {}", path.string(), target.string());
  return target;
}

}  // namespace kelvra::state
