// Links are not followed out of the recordings folder.

#include "paths/artifact_paths.hpp"

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_data_root.hpp"

namespace kelvra::paths {
namespace {

namespace fs = std::filesystem;

TEST(ArtifactPathsLinks, ALinkIsNoFileOfTheFolderAndALinkedFolderIsResolved) {
  testing::TempDir tmp;
  const fs::path inside = tmp.path() / "recordings";
  fs::create_directories(inside);
  testing::write_file(tmp.path() / "secret" / "key.txt", "k");
  fs::create_symlink(tmp.path() / "secret" / "key.txt", inside / "link.ogg");
  fs::create_directory_symlink(tmp.path() / "secret", inside / "linked");
  EXPECT_FALSE(is_regular_file_inside(inside / "link.ogg", inside));
  EXPECT_FALSE(is_writable_inside(inside / "link.ogg", inside));
  EXPECT_FALSE(is_regular_file_inside(inside / "linked" / "key.txt", inside));
  EXPECT_FALSE(is_writable_inside(inside / "linked" / "new.md", inside));
  // A recordings folder reached through a link is still the recordings folder.
  fs::create_directory_symlink(inside, tmp.path() / "alias");
  testing::write_file(inside / "a.ogg", "a");
  EXPECT_TRUE(is_regular_file_inside(tmp.path() / "alias" / "a.ogg", inside));
}

}  // namespace
}  // namespace kelvra::paths
