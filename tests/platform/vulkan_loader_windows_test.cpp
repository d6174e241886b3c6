// The system's Vulkan loader on Windows (under Wine in the tests), when there is one. On Linux
// the integration tests probe it with Mesa's software device.

#include "platform/vulkan_loader.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kelvra::platform {
namespace {

// Where a loader and a driver exist, an instance is made, its devices listed and it is destroyed
// again; where none does, the error says why.
TEST(VulkanLoader, OpensOrSaysWhy) {
  auto loader = open_vulkan_loader();
  if (!loader) {
    EXPECT_FALSE(loader.error().empty());
    GTEST_SKIP() << "no Vulkan loader here: " << loader.error();
  }
  auto again = open_vulkan_loader();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), loader->get()) << "opened once and kept";

  VulkanInstance instance = nullptr;
  const VulkanResult created = (*loader)->create_instance(kVulkanApi10, &instance);
  if (created != kVulkanSuccess) GTEST_SKIP() << "no Vulkan driver here: VkResult " << created;
  std::uint32_t count = 0;
  ASSERT_EQ((*loader)->enumerate_physical_devices(instance, &count, nullptr), kVulkanSuccess);
  std::vector<VulkanPhysicalDevice> devices(count);
  if (count > 0) {
    const VulkanResult listed = (*loader)->enumerate_physical_devices(instance, &count, devices.data());
    EXPECT_TRUE(listed == kVulkanSuccess || listed == kVulkanIncomplete) << listed;
    devices.resize(count);
  }
  for (auto* d : devices) {
    EXPECT_FALSE((*loader)->device_properties(d).name.empty());
    EXPECT_LE((*loader)->memory_heaps(d).size(), kVulkanMaxMemoryHeaps);
  }
  (*loader)->destroy_instance(instance);
}

}  // namespace
}  // namespace kelvra::platform
