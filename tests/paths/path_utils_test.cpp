/*
 * Checks that ids are stripped to a small ASCII set and that going back to a folder either works
 * or leaves the process where it was.
 */
#include "paths/path_utils.hpp"

#include <gtest/gtest.h>

#include "support/temp_data_root.hpp"

namespace kelvra::paths {
namespace {

TEST(SanitizeId, KeepsOnlyAsciiLettersDigitsHyphensAndUnderscoresInOrder) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"abc-DEF_123", "abc-DEF_123"},
      {"a b.c/d\\e", "abcde"},
      {"../../etc/passwd", "etcpasswd"},
      {"caf\xc3\xa9-\xc3\x9f\xe2\x82\xac", "caf-"},
      {" ./:*?\"<>|", ""},
      {"2025-01-02T03:04:05Z", "2025-01-02T030405Z"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_id(in), out) << in;
  // The length of 3 keeps the NUL inside the view; a plain literal would end at "a" and not test
  // it.
  EXPECT_EQ(sanitize_id(std::string_view("a\0b", 3)), "ab");
}

TEST(RestoreCurrentDir, PutsTheWorkingDirectoryBackAndReportsAMissingFolder) {
  testing::TempDir dir;
  const auto original = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  ASSERT_TRUE(restore_current_dir(original));
  EXPECT_EQ(std::filesystem::current_path(), original);

  // "gone" is never created, so the change fails and must not move the process.
  auto r = restore_current_dir(dir.path() / "gone");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), core::IoErrorKind::NotFound);
  EXPECT_EQ(std::filesystem::current_path(), original);
}

}  // namespace
}  // namespace kelvra::paths
