#include "state/atomic_write.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>
#include <optional>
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

// The longest file name the file systems we run on allow, in bytes.
constexpr std::size_t kNameMax = 255;
// What a temporary name adds to its stem at most: ".", ".<pid>" (10 digits), ".<n>" (20 digits), ".tmp".
constexpr std::size_t kTempNameOverhead = 1 + 1 + 10 + 1 + 20 + 4;
constexpr std::size_t kMaxStem = kNameMax - kTempNameOverhead;
constexpr std::string_view kTempSuffix = ".tmp";

std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ULL;
  return h;
}

// The part of a temporary name that names its file: the file name itself, or, for a name
// too long to take the suffix, its beginning (cut before a UTF-8 continuation byte) and a
// hash of the whole name, so that temporaries of different files stay apart. It depends on
// the name only: the clean-up finds the temporaries that earlier processes made.
std::string temp_stem(std::string_view name) {
  if (name.size() <= kMaxStem) return std::string(name);
  constexpr std::size_t kHashText = 1 + 16;  // "~" and 16 hex digits
  std::size_t keep = kMaxStem - kHashText;
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return fmt::format("{}~{:016x}", name.substr(0, keep), fnv1a(name));
}

std::string unique_temp_name(std::string_view stem) {
  static std::atomic<unsigned long long> sequence{0};
  return fmt::format(".{}.{}.{}{}", stem, ::getpid(), sequence.fetch_add(1) + 1, kTempSuffix);
}

// A decimal number as the temporary names write it: digits only, no leading zero.
std::optional<unsigned long long> decimal(std::string_view text) {
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  unsigned long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<unsigned long long>(c - '0');
    if (value > (std::numeric_limits<unsigned long long>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The process id in a temporary name of the stem, when the entry is one.
std::optional<pid_t> temp_writer(std::string_view entry, std::string_view stem) {
  if (entry.size() < 1 + stem.size() + 1 || entry.front() != '.' || entry.substr(1, stem.size()) != stem ||
      entry[1 + stem.size()] != '.' || !entry.ends_with(kTempSuffix)) {
    return std::nullopt;
  }
  std::string_view numbers = entry.substr(1 + stem.size() + 1);
  numbers.remove_suffix(kTempSuffix.size());
  const auto dot = numbers.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const auto pid = decimal(numbers.substr(0, dot));
  if (!pid || !decimal(numbers.substr(dot + 1))) return std::nullopt;
  if (*pid == 0 || *pid > static_cast<unsigned long long>(std::numeric_limits<pid_t>::max())) return std::nullopt;
  return static_cast<pid_t>(*pid);
}

// A writer killed between creating its temporary and the rename leaves the temporary behind.
// Removes those of the stem whose process no longer runs; a process that runs, even one we
// may not signal, keeps its own, and so do our own threads. Best effort: the write goes on
// whatever happens here.
void remove_stale_temps(const fs::path& folder, std::string_view stem) {
  const pid_t self = ::getpid();
  std::error_code ec;
  for (fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().native();
    const auto writer = temp_writer(entry, stem);
    if (!writer || *writer == self) continue;
    if (::kill(*writer, 0) == 0 || errno != ESRCH) continue;
    (void)::unlink(it->path().c_str());
  }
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

// The permission bits the written file ends with. Unless they are the default, they are set
// exactly, past the umask.
struct FileMode {
  mode_t bits = 0666;
  bool exact = false;
};

FileMode final_mode(const fs::path& path, std::optional<fs::perms> asked) {
  if (asked) return {static_cast<mode_t>(*asked & fs::perms::all), true};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return {static_cast<mode_t>(st.st_mode & 0777), true};
  return {};
}

// Creates the temporary anew, never opening an existing file, which might be more readable
// than the final mode. A file of the name can only be left by an ended process that had our
// process id, since this process has not used the sequence number yet.
int create_temp(const fs::path& temp, mode_t bits) {
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
  int fd = ::open(temp.c_str(), flags, bits);
  if (fd < 0 && errno == EEXIST && ::unlink(temp.c_str()) == 0) fd = ::open(temp.c_str(), flags, bits);
  return fd;
}

std::expected<void, core::IoError> write_synced(const fs::path& temp, std::string_view bytes, FileMode mode) {
  const int fd = create_temp(temp, mode.bits);
  if (fd < 0) return last_error();
  std::expected<void, core::IoError> written;
  if (mode.exact && ::fchmod(fd, mode.bits) != 0) written = last_error();
  if (written) written = write_all(fd, bytes);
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

std::expected<void, core::IoError> atomic_write(const fs::path& path, std::string_view bytes,
                                                std::optional<fs::perms> mode) {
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

  const std::string stem = temp_stem(name.native());
  remove_stale_temps(parent, stem);
  const fs::path temp = parent / unique_temp_name(stem);
  auto result = write_synced(temp, bytes, final_mode(path, mode));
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
