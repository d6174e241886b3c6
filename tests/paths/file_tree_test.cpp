/*
 * Checks copying and removing of whole trees on real files in a temporary folder. The tests build
 * a source, call copy_dir_recursive or remove_path, and read back what is on the disk afterwards.
 * Both functions report failure through their result, which tests false and then carries an error
 * kind. Failures are provoked with a missing path or with a FIFO, and the FIFO test is skipped
 * where none can be made.
 */
#include "paths/file_tree.hpp"

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/os.hpp"
#include "support/temp_data_root.hpp"

namespace kelvra::paths {
namespace {

namespace fs = std::filesystem;
using testing::entry_names;
using testing::read_file;
using testing::write_file;

TEST(CopyDirRecursive, CopiesATreeWithItsContents) {
  testing::TempDir dir;
  const auto src = dir.path() / "src";
  write_file(src / "a.txt", "alpha");
  // The length is given because the data starts with a zero byte; without it the string would end
  // up empty and the test would prove nothing about binary content.
  write_file(src / "sub/b.bin", std::string("\0\1\2", 3));
  // A copy that made folders only on the way to files would lose this one.
  fs::create_directories(src / "sub/empty");

  ASSERT_TRUE(copy_dir_recursive(src, dir.path() / "deep/dst"));
  EXPECT_EQ(read_file(dir.path() / "deep/dst/a.txt"), "alpha");
  EXPECT_EQ(read_file(dir.path() / "deep/dst/sub/b.bin"), std::string("\0\1\2", 3));
  EXPECT_TRUE(fs::is_directory(dir.path() / "deep/dst/sub/empty"));
  EXPECT_EQ(read_file(src / "a.txt"), "alpha") << "the source stays";
}

TEST(CopyDirRecursive, EmptyFolderBecomesAnEmptyTarget) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "empty");
  ASSERT_TRUE(copy_dir_recursive(dir.path() / "empty", dir.path() / "out"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "out"));
  EXPECT_TRUE(entry_names(dir.path() / "out").empty());
}

TEST(CopyDirRecursive, SingleFileMakesMissingFoldersAndReplacesAnExistingFile) {
  testing::TempDir dir;
  write_file(dir.path() / "one.json", "new");
  // For a single file the target is the full new file name, not a folder to put it in.
  ASSERT_TRUE(copy_dir_recursive(dir.path() / "one.json", dir.path() / "x/y/one.json"));
  EXPECT_EQ(read_file(dir.path() / "x/y/one.json"), "new");

  write_file(dir.path() / "x/y/two.json", "old");
  ASSERT_TRUE(copy_dir_recursive(dir.path() / "one.json", dir.path() / "x/y/two.json"));
  EXPECT_EQ(read_file(dir.path() / "x/y/two.json"), "new");
}

TEST(CopyDirRecursive, MissingSourceFailsWithNotFound) {
  testing::TempDir dir;
  auto r = copy_dir_recursive(dir.path() / "missing", dir.path() / "out");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), core::IoErrorKind::NotFound);
  // A missing source must be noticed before the target is made, so no empty folder is left behind.
  EXPECT_FALSE(fs::exists(dir.path() / "out"));
}

TEST(CopyDirRecursive, StopsAtTheFirstFailureAndKeepsWhatWasCopied) {
  testing::TempDir dir;
  const auto src = dir.path() / "src";
  write_file(src / "a.txt", "alpha");
  if (!testing::make_fifo(src / "pipe")) GTEST_SKIP() << "no FIFOs here: nothing in the tree fails to copy";
  auto r = copy_dir_recursive(src, dir.path() / "dst");
  ASSERT_FALSE(r);
  // Folder entries come in no fixed order, so a.txt may or may not have been copied before the
  // pipe failed; only the target folder is certain.
  EXPECT_TRUE(fs::is_directory(dir.path() / "dst"));
}

TEST(RemovePath, RemovesFoldersWithContentsFilesAndLinksButNotTheirTargets) {
  testing::TempDir dir;
  write_file(dir.path() / "tree/a/b.txt", "x");
  write_file(dir.path() / "file.txt", "x");
  write_file(dir.path() / "kept/inside.txt", "keep");
  // The C++ library makes no links on Windows; the rest is checked there all the same.
  std::error_code link_error;
  fs::create_directory_symlink(dir.path() / "kept", dir.path() / "link", link_error);
  ASSERT_TRUE(!link_error || testing::kWindows) << link_error.message();

  EXPECT_TRUE(remove_path(dir.path() / "tree"));
  EXPECT_TRUE(remove_path(dir.path() / "file.txt"));
  if (!link_error) {
    EXPECT_TRUE(remove_path(dir.path() / "link"));
  }
  // Only the link itself is gone: following it would have emptied "kept".
  EXPECT_EQ(entry_names(dir.path()), (std::set<std::string>{"kept"}));
  EXPECT_EQ(read_file(dir.path() / "kept/inside.txt"), "keep");

  // Unlike std::filesystem::remove_all, which returns 0 for a missing path, this counts as an
  // error.
  auto missing = remove_path(dir.path() / "nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), core::IoErrorKind::NotFound);
}

}  // namespace
}  // namespace kelvra::paths
