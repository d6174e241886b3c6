// Archive extraction bounded in size and stoppable: an archive that unpacks to far more than
// it is, or more than its caller allows, ends with an error instead of filling the disk.

#include "download/archive.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "support/temp_data_root.hpp"

namespace kelvra::download {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

// Makes an archive with python3's zipfile: "bomb", 64 MiB of zeros deflated to a few dozen
// KiB; "small", three members of 4 + 5 + 6 bytes.
fs::path make_zip(const fs::path& dir, const std::string& kind) {
  const fs::path py = dir / "make.py";
  std::ofstream(py) << R"PY(
import sys, zipfile
kind, out = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    if kind == "bomb":
        z.writestr("zeros.bin", b"\0" * (64 << 20))
    else:
        z.writestr("a.txt", "abcd"); z.writestr("b.txt", "abcde"); z.writestr("c.txt", "abcdef")
)PY";
  const fs::path out = dir / (kind + ".zip");
  const std::string cmd = "/usr/bin/python3 '" + py.string() + "' " + kind + " '" + out.string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return out;
}

std::uintmax_t bytes_in(const fs::path& dir) {
  std::uintmax_t n = 0;
  if (!fs::exists(dir)) return 0;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) n += e.file_size();
  return n;
}

TEST(ExtractArchive, UnpackedSizeIsBoundedByTheArchiveOrTheCaller) {
  TempDir dir;
  const fs::path bomb = make_zip(dir.path(), "bomb");
  const fs::path small = make_zip(dir.path(), "small");
  struct Case {
    const char* name;
    fs::path archive;
    std::optional<std::uint64_t> max;
    std::string error;  // empty: unpacks whole
  };
  const Case cases[] = {
      {"bomb, no size of its own", bomb, std::nullopt,
       "Archive unpacks to more than " + std::to_string(kExtractFloor) + " bytes"},
      {"bomb, the caller's size", bomb, std::uint64_t{1} << 20, "Archive unpacks to more than 1048576 bytes"},
      {"small, exactly its size", small, 15, ""},
      {"small, a byte short", small, 14, "Archive unpacks to more than 14 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = dir.path() / "out" / c.name;
    ExtractOptions options;
    options.max_bytes = c.max;
    const auto r = extract_archive(c.archive, out, options);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(bytes_in(out), 15U);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().display(), c.error);
      EXPECT_LE(bytes_in(out), c.max.value_or(kExtractFloor));
    }
  }
}

// A sparse member is unpacked to its whole length, the hole at its end included, with its
// data where it was; the hole counts toward the size the archive may unpack to.
TEST(ExtractArchive, ASparseMemberEndingInAHoleIsUnpackedWhole) {
  TempDir dir;
  const fs::path src = dir.path() / "src";
  fs::create_directories(src);
  const std::string cmd = "cd '" + src.string() +
                          "' && printf 'head' > f && truncate -s 2M f && tar --sparse -cf ../sparse.tar f";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const fs::path archive = dir.path() / "sparse.tar";
  const auto whole = extract_archive(archive, dir.path() / "out");
  ASSERT_TRUE(whole.has_value()) << whole.error().display();
  const fs::path f = dir.path() / "out" / "f";
  ASSERT_EQ(fs::file_size(f), 2u << 20);
  std::ifstream in(f, std::ios::binary);
  const std::string bytes(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(bytes.substr(0, 4), "head");
  EXPECT_EQ(bytes.find_first_not_of('\0', 4), std::string::npos);

  ExtractOptions small;
  small.max_bytes = 1 << 20;
  const auto refused = extract_archive(archive, dir.path() / "small", small);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "Archive unpacks to more than 1048576 bytes");
}

TEST(ExtractArchive, StopsWhenAskedBetweenMembersAndBlocks) {
  TempDir dir;
  const fs::path small = make_zip(dir.path(), "small");
  for (int allowed : {0, 1, 2}) {
    SCOPED_TRACE(allowed);
    int asked = 0;
    ExtractOptions options;
    options.should_stop = [&] { return asked++ >= allowed; };
    const auto r = extract_archive(small, dir.path() / "out" / std::to_string(allowed), options);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "Extraction cancelled");
  }
}

}  // namespace
}  // namespace kelvra::download
