#include "download/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/library_calls.hpp"

namespace kelvra::download {
namespace fs = std::filesystem;

namespace {

// libarchive is opened when the first archive is extracted, not linked: with the compression
// and ACL libraries it brings, start-up would otherwise load it and bind its symbols though
// nothing is unpacked then. The calls made here, found in it by name.
#define KELVRA_ARCHIVE_CALLS(X) \
  X(archive_entry_filetype) \
  X(archive_entry_hardlink) \
  X(archive_entry_pathname) \
  X(archive_entry_perm) \
  X(archive_entry_size) \
  X(archive_entry_size_is_set) \
  X(archive_entry_symlink) \
  X(archive_error_string) \
  X(archive_read_data_block) \
  X(archive_read_free) \
  X(archive_read_new) \
  X(archive_read_next_header) \
  X(archive_read_open_filename) \
  X(archive_read_support_filter_bzip2) \
  X(archive_read_support_filter_gzip) \
  X(archive_read_support_filter_none) \
  X(archive_read_support_filter_xz) \
  X(archive_read_support_filter_zstd) \
  X(archive_read_support_format_gnutar) \
  X(archive_read_support_format_tar) \
  X(archive_read_support_format_zip)

struct ArchiveCalls : platform::LibraryCalls {
  KELVRA_ARCHIVE_CALLS(KELVRA_LIBRARY_CALL_SLOT)
};

const ArchiveCalls& libarchive() {
  static const ArchiveCalls calls = [] {
    ArchiveCalls c;
    if (c.open("libarchive", {"libarchive.so.13"})) {
      KELVRA_ARCHIVE_CALLS(KELVRA_LIBRARY_CALL_FIND)
    }
    return c;
  }();
  return calls;
}

core::AppError archive_error(archive* a, std::string_view what) {
  const char* text = libarchive().archive_error_string(a);
  return core::AppError::other(std::string(what) + ": " + (text ? text : "unknown archive error"));
}

// The member's path as a relative path with no "..", none when unsafe; an empty path for
// the archive's own "./".
std::optional<fs::path> safe_member_path(std::string_view name) {
  if (name.empty()) return std::nullopt;
  fs::path p(name);
  if (p.is_absolute() || p.has_root_name() || p.has_root_directory()) return std::nullopt;
  fs::path out;
  for (const auto& part : p) {
    if (part == "..") return std::nullopt;
    if (part.empty() || part == ".") continue;
    out /= part;
  }
  return out;
}

// What the members may hold together, and what they hold so far.
struct Budget {
  std::uint64_t max_bytes = 0;
  std::uint64_t unpacked = 0;
  // Counts a member's growth from its end so far to end; false when that is past the limit.
  bool grow(std::uint64_t& member_end, std::uint64_t end) {
    if (end <= member_end) return true;
    if (unpacked + (end - member_end) > max_bytes) return false;
    unpacked += end - member_end;
    member_end = end;
    return true;
  }
  core::Result<void> too_large() const {
    return core::fail(core::AppError::other("Archive unpacks to more than " + std::to_string(max_bytes) + " bytes"));
  }
};

constexpr std::string_view kCancelled = "Extraction cancelled";

// Writes the regular member at the reader's position to out, created afresh (never through a
// link), at its offsets: holes stay holes.
core::Result<void> write_member(archive* a, archive_entry* entry, const fs::path& out, const std::string& name,
                                Budget& budget, const std::function<bool()>& should_stop) {
  const mode_t mode = (libarchive().archive_entry_perm(entry) & S_IXUSR) ? 0755 : 0644;
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return core::fail(core::AppError::io(core::IoError::last_os_error()));
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  // The member's size so far: its end as written, holes included.
  std::uint64_t member_end = 0;
  for (;;) {
    if (should_stop && should_stop()) {
      ::close(fd);
      return core::fail(core::AppError::other(std::string(kCancelled)));
    }
    const int rb = libarchive().archive_read_data_block(a, &block, &size, &offset);
    if (rb == ARCHIVE_EOF) break;
    if (rb != ARCHIVE_OK && rb != ARCHIVE_WARN) {
      ::close(fd);
      return core::fail(archive_error(a, "Failed to extract " + name));
    }
    const std::uint64_t end = static_cast<std::uint64_t>(std::max<la_int64_t>(offset, 0)) + size;
    if (!budget.grow(member_end, end)) {
      ::close(fd);
      return budget.too_large();
    }
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
      auto e = core::IoError::last_os_error();
      ::close(fd);
      return core::fail(core::AppError::io(std::move(e)));
    }
    const char* p = static_cast<const char*>(block);
    size_t done = 0;
    while (done < size) {
      const ssize_t w = ::write(fd, p + done, size - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        auto e = core::IoError::last_os_error();
        ::close(fd);
        return core::fail(core::AppError::io(std::move(e)));
      }
      done += static_cast<size_t>(w);
    }
  }
  // A sparse member that ends in a hole has no block up to its end (at most an empty one
  // there): the file is made as long as the member says, the hole counted as written.
  if (libarchive().archive_entry_size_is_set(entry) != 0) {
    const auto whole = static_cast<std::uint64_t>(std::max<la_int64_t>(libarchive().archive_entry_size(entry), 0));
    if (!budget.grow(member_end, whole)) {
      ::close(fd);
      return budget.too_large();
    }
  }
  struct stat written {};
  if (::fstat(fd, &written) != 0 ||
      (static_cast<std::uint64_t>(written.st_size) < member_end && ::ftruncate(fd, static_cast<off_t>(member_end)) != 0)) {
    auto e = core::IoError::last_os_error();
    ::close(fd);
    return core::fail(core::AppError::io(std::move(e)));
  }
  if (::close(fd) != 0) return core::fail(core::AppError::io(core::IoError::last_os_error()));
  return {};
}

}  // namespace

core::Result<void> extract_archive(const fs::path& archive_path, const fs::path& destination,
                                   const ExtractOptions& options) {
  if (!libarchive().error.empty()) {
    return core::fail(core::AppError::other(libarchive().unavailable()));
  }
  Budget budget;
  if (options.max_bytes) {
    budget.max_bytes = *options.max_bytes;
  } else {
    std::error_code size_ec;
    const std::uintmax_t packed = fs::file_size(archive_path, size_ec);
    budget.max_bytes = std::max<std::uint64_t>(kExtractFloor, size_ec ? 0 : packed * kExtractRatioLimit);
  }
  const auto stopped = [&] { return options.should_stop && options.should_stop(); };
  const auto cancelled = [] { return core::fail(core::AppError::other(std::string(kCancelled))); };
  std::unique_ptr<archive, decltype(libarchive().archive_read_free)> a(libarchive().archive_read_new(),
                                                                   libarchive().archive_read_free);
  if (!a) return core::fail(core::AppError::other("could not create an archive reader"));
  // The compressions the build's libarchive reads itself (no filter that runs another program).
  libarchive().archive_read_support_filter_none(a.get());
  libarchive().archive_read_support_filter_gzip(a.get());
  libarchive().archive_read_support_filter_xz(a.get());
  libarchive().archive_read_support_filter_bzip2(a.get());
  libarchive().archive_read_support_filter_zstd(a.get());
  libarchive().archive_read_support_format_zip(a.get());
  libarchive().archive_read_support_format_tar(a.get());
  libarchive().archive_read_support_format_gnutar(a.get());
  if (libarchive().archive_read_open_filename(a.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return core::fail(archive_error(a.get(), "Failed to open archive " + archive_path.string()));
  }
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return core::fail(core::AppError::io(core::IoError::from_error_code(ec)));

  archive_entry* entry = nullptr;
  for (;;) {
    if (stopped()) return cancelled();
    const int r = libarchive().archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return core::fail(archive_error(a.get(), "Failed to read archive"));
    const char* raw_name = libarchive().archive_entry_pathname(entry);
    const std::string name = raw_name ? raw_name : "";
    const auto safe = safe_member_path(name);
    if (!safe) return core::fail(core::AppError::other("Unsafe archive member: " + name));
    const fs::path& rel = *safe;
    if (rel.empty()) continue;  // "./": nothing to write
    if (libarchive().archive_entry_hardlink(entry) || libarchive().archive_entry_symlink(entry)) {
      return core::fail(core::AppError::other("Unsafe archive member: " + name + " is a link"));
    }
    const fs::path out = destination / rel;
    const auto type = libarchive().archive_entry_filetype(entry);
    if (type == AE_IFDIR) {
      fs::create_directories(out, ec);
      if (ec) return core::fail(core::AppError::io(core::IoError::from_error_code(ec)));
      continue;
    }
    if (type != AE_IFREG) return core::fail(core::AppError::other("Unsafe archive member: " + name + " is not a file"));
    fs::create_directories(out.parent_path(), ec);
    if (ec) return core::fail(core::AppError::io(core::IoError::from_error_code(ec)));
    // A folder on the way may not be a link put there by an earlier member (none can be:
    // links are refused), and the file itself is created afresh, never written through a link.
    fs::remove(out, ec);
    if (auto written = write_member(a.get(), entry, out, name, budget, options.should_stop); !written) return written;
  }
  return {};
}

}  // namespace kelvra::download
