// Without APPDATA (unset or relative) there is no candidate: absent, and nothing logged.

#include "integrations/nuvrel.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/capture_log.hpp"
#include "support/temp_data_root.hpp"

namespace kelvra::integrations {
namespace {

// Detection runs twice, with APPDATA unset and then relative, and must find nothing both times;
// the log is read once after the loop, so a message from either pass fails the test.
TEST(NuvrelDetectionLinux, WithoutAppDataItIsAbsentWithoutAMessage) {
  testing::TempDataRoot root;
  testing::ScopedLogCapture log;
  const auto config = root.root() / "config";
  // A matching folder under XDG_CONFIG_HOME is bait: a fallback to that directory would return it.
  std::filesystem::create_directories(config / "Nuvrel5");
  root.set_env("XDG_CONFIG_HOME", config.string());
  for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>("relative/roaming")}) {
    SCOPED_TRACE(value.value_or("<unset>"));
    root.set_env("APPDATA", value);
    EXPECT_EQ(detect_nuvrel_directory(), std::nullopt);
  }
  EXPECT_TRUE(log.records().empty());
}

}  // namespace
}  // namespace kelvra::integrations
