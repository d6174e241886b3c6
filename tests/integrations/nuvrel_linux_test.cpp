// Without APPDATA the roaming folder is the XDG configuration folder.

#include "integrations/nuvrel.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/capture_log.hpp"
#include "support/temp_data_root.hpp"

namespace kelvra::integrations {
namespace {

TEST(NuvrelDetectionLinux, TheConfigFolderStandsInForAppData) {
  testing::TempDataRoot root;
  testing::ScopedLogCapture log;
  const auto config = root.root() / "config";
  std::filesystem::create_directories(config / "Nuvrel5");
  root.set_env("APPDATA", std::nullopt);
  root.set_env("XDG_CONFIG_HOME", config.string());
  EXPECT_EQ(detect_nuvrel_directory(), config / "Nuvrel5");
  // A relative APPDATA does not count either.
  root.set_env("APPDATA", "relative/roaming");
  EXPECT_EQ(detect_nuvrel_directory(), config / "Nuvrel5");
}

}  // namespace
}  // namespace kelvra::integrations
