// Whether the softphone's data folder is there: only a folder counts.

#include "integrations/nuvrel.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/path_text.hpp"
#include "support/capture_log.hpp"
#include "support/temp_data_root.hpp"

namespace kelvra::integrations {
namespace {

namespace fs = std::filesystem;

// Checks the detection's return value and its log lines against a temporary data root. The
// expected path is built from that same root, so the tests compare whole paths and messages.
// GoogleTest builds a new fixture for each test, so folders and log counts do not carry over.
class NuvrelDetection : public ::testing::Test {
 protected:
  fs::path candidate() const { return root.roaming_app_data() / "Nuvrel5"; }
  std::vector<testing::CapturedLog> lines() const { return log.records(); }

  testing::TempDataRoot root;
  testing::ScopedLogCapture log;
};

TEST_F(NuvrelDetection, AFolderIsFound) {
  fs::create_directories(candidate());
  EXPECT_EQ(detect_nuvrel_directory(), candidate());
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0].target, kNuvrelTarget);
  EXPECT_EQ(lines()[0].level, core::LogLevel::Info);
  EXPECT_EQ(lines()[0].message, "[Nuvrel Detection] Found Nuvrel directory at: " + platform::path_bytes(candidate()));
}

TEST_F(NuvrelDetection, AFileOrNothingIsAbsent) {
  const std::string not_found = "[Nuvrel Detection] Nuvrel directory not found at: " + platform::path_bytes(candidate());
  EXPECT_EQ(detect_nuvrel_directory(), std::nullopt);
  // The temporary stream closes the file at the end of this statement, before the detection looks
  // at it.
  std::ofstream(candidate()) << "not a folder";
  ASSERT_TRUE(fs::is_regular_file(candidate()));
  EXPECT_EQ(detect_nuvrel_directory(), std::nullopt);
  // One line per call, with the same text: a file in the folder's place is reported just like
  // nothing at all.
  ASSERT_EQ(lines().size(), 2u);
  EXPECT_EQ(lines()[0].message, not_found);
  EXPECT_EQ(lines()[1].message, not_found);
}

TEST_F(NuvrelDetection, OnlyTheRoamingFolderIsLookedAt) {
  // The same name in the local data folder does not count.
  fs::create_directories(root.local_app_data() / "Nuvrel5");
  EXPECT_EQ(detect_nuvrel_directory(), std::nullopt);
}

}  // namespace
}  // namespace kelvra::integrations
