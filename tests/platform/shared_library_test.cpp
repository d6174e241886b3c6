/*
 * Checks that opening a library fails with an error value that names the file, and that the
 * program's own folder is an absolute, existing one.
 */
#include "platform/shared_library.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace kelvra::platform {
namespace {

TEST(SharedLibrary, OpensByAbsolutePathOnlyAndNamesWhatItCouldNotOpen) {
  EXPECT_FALSE(open_shared_library("relative-library").has_value());

  // This path is absolute, so it passes the rule above and fails only because no such file exists.
  const auto missing = std::filesystem::temp_directory_path() / "kelvra-no-such-library.bin";
  auto by_path = open_shared_library(missing);
  ASSERT_FALSE(by_path.has_value());
  EXPECT_NE(by_path.error().find("kelvra-no-such-library.bin"), std::string::npos) << by_path.error();

  auto by_name = open_system_library("kelvra-no-such-library.bin");
  ASSERT_FALSE(by_name.has_value());
  EXPECT_NE(by_name.error().find("kelvra-no-such-library.bin"), std::string::npos) << by_name.error();

  const auto dir = executable_dir();
  EXPECT_TRUE(dir.is_absolute()) << dir;
  EXPECT_TRUE(std::filesystem::is_directory(dir)) << dir;
}

}  // namespace
}  // namespace kelvra::platform
