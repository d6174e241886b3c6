#include "state/atomic_write.hpp"

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kelvra::state
