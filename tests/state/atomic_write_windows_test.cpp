#include "state/atomic_write.hpp"

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/path_text.hpp"
#include "support/files.hpp"
#include "support/temp_data_root.hpp"

namespace kelvra::state {
namespace {

namespace fs = std::filesystem;
using testing::entry_names;
using testing::read_file;
using testing::write_file;

// Bytes are written as given: no line feed becomes CR LF.
TEST(AtomicWriteWindows, WritesLineFeedsWithoutCarriageReturns) {
  testing::TempDir dir;
  const auto target = dir.path() / "x.json";
  ASSERT_TRUE(atomic_write(target, "{\n  \"a\": 1\n}\n"));
  EXPECT_EQ(read_file(target), "{\n  \"a\": 1\n}\n");
}

// Messages show a path in UTF-8 whatever the system's code page, as every other text.
TEST(AtomicWriteWindows, MessagesShowPathsInUtf8) {
  testing::TempDir dir;
  const auto path = dir.path() / fs::path(u8"J\u00fcrgen \u65e5\u672c") / "made/..";
  auto r = atomic_write(path, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "atomic_write: path has no file name: " + platform::path_bytes(path));
  EXPECT_NE(r.error().display().find("J\xc3\xbcrgen \xe6\x97\xa5\xe6\x9c\xac"), std::string::npos) << r.error().display();
}

}  // namespace
}  // namespace kelvra::state
