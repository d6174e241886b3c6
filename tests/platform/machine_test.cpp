// What the platform says about the machine the tests run on.

#include "platform/machine.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelvra::platform {
namespace {

TEST(Machine, MemoryProcessorsAndName) {
  EXPECT_GT(total_physical_memory(), std::uint64_t{64} << 20);
  const auto brands = processor_brands();
  ASSERT_FALSE(brands.empty());
  EXPECT_NE(brands.front().find_first_not_of(" \t"), std::string::npos) << "a blank name";
  const auto name = os_name();
  EXPECT_TRUE(name == "Linux" || name == "Windows") << name;
}

}  // namespace
}  // namespace kelvra::platform
