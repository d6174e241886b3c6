#include "state/atomic_write.hpp"

#include <atomic>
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
#include "platform/files.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "platform/time.hpp"

namespace kelvra::state {

namespace fs = std::filesystem;

namespace {

std::unexpected<core::IoError> os_error(const std::error_code& ec) {
  return std::unexpected(core::IoError::from_error_code(ec));
}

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
  return fmt::format(".{}.{}.{}{}", stem, platform::current_process_id(), sequence.fetch_add(1) + 1, kTempSuffix);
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
std::optional<platform::ProcessId> temp_writer(std::string_view entry, std::string_view stem) {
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
  if (*pid == 0 || *pid > std::numeric_limits<platform::ProcessId>::max()) return std::nullopt;
  return static_cast<platform::ProcessId>(*pid);
}

// A writer killed between creating its temporary and the rename leaves the temporary behind.
// Removes those of the stem whose process no longer runs; a process that runs, even one we
// may not signal, keeps its own, and so do our own threads. Best effort: the write goes on
// whatever happens here.
void remove_stale_temps(const fs::path& folder, std::string_view stem) {
  const platform::ProcessId self = platform::current_process_id();
  std::error_code ec;
  for (fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = platform::path_bytes(it->path().filename());
    const auto writer = temp_writer(entry, stem);
    if (!writer || *writer == self) continue;
    if (platform::process_running(*writer)) continue;
    std::error_code removed;
    (void)fs::remove(it->path(), removed);
  }
}

// The permission bits the written file ends with: those asked for, else those of the file it
// replaces; nothing leaves the system's default for a new file (0666 less the umask).
std::optional<fs::perms> final_mode(const fs::path& path, std::optional<fs::perms> asked) {
  if (asked) return *asked & fs::perms::all;
  return platform::regular_file_mode(path);
}

}  // namespace

std::expected<void, core::IoError> atomic_write(const fs::path& path, std::string_view bytes,
                                                std::optional<fs::perms> mode) {
  if (!has_parent(path)) return invalid_input("atomic_write: path has no parent: " + path.string());
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code unreadable;
    (void)fs::status(parent, unreadable);
    if (unreadable) {
      std::error_code ec;
      fs::create_directories(parent, ec);
      if (ec) return std::unexpected(core::IoError::from_error_code(ec));
    }
  }
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") {
    return invalid_input("atomic_write: path has no file name: " + path.string());
  }

  const std::string stem = temp_stem(platform::path_bytes(name));
  remove_stale_temps(parent, stem);
  const fs::path temp = parent / platform::path_from_bytes(unique_temp_name(stem));
  std::error_code failed = platform::write_new_file_durably(temp, bytes, final_mode(path, mode));
  if (!failed) failed = platform::replace_file(temp, path);
  if (failed) {
    std::error_code ignored;
    (void)fs::remove(temp, ignored);
    return os_error(failed);
  }
  platform::sync_folder(parent);
  return {};
}

std::expected<fs::path, core::IoError> quarantine_corrupted(const fs::path& path) {
  const std::time_t now = std::chrono::system_clock::to_time_t(core::clock().system_now());
  const std::tm utc = platform::utc_time(now);
  const std::string stamp = fmt::format("{:%Y%m%dT%H%M%SZ}", utc);

  fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") name = "unknown";
  if (!has_parent(path)) return invalid_input("quarantine_corrupted: no parent for " + path.string());

  fs::path target = path.parent_path() / platform::path_from_bytes(platform::path_bytes(name) + ".corrupted." + stamp);
  if (const auto failed = platform::replace_file(path, target)) return os_error(failed);
  core::log_error(kLogTarget, "[State] Quarantined corrupted {} \u2192 {}", path.string(), target.string());
  return target;
}

}  // namespace kelvra::state
