// The graphics probe through the system's Vulkan loader, with Mesa's software device as the
// only driver (mesa-vulkan-drivers), and the same loader with no driver at all.

#include <gtest/gtest.h>

#include <cstdlib>

#include <dlfcn.h>
#include <string>

#include "app/system_info.hpp"
#include "support/capture_log.hpp"

namespace {

// Mesa's software driver keeps a few blocks for the life of the process. Once the Vulkan loader
// has unloaded the driver, the leak check finds them unreachable in a module it can no longer
// name; held open here, the driver stays loaded with its blocks reachable.
const bool kDriverHeld = ::dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_LOCAL) != nullptr;

using kelvra::app::get_system_info;

TEST(SystemInfoProbe, MesasSoftwareDeviceIsFound) {
  kelvra::testing::ScopedLogCapture log;
  const auto info = get_system_info();
  ASSERT_TRUE(kDriverHeld) << "is mesa-vulkan-drivers installed?";
  ASSERT_TRUE(info.gpu) << "is mesa-vulkan-drivers installed?";
  EXPECT_TRUE(info.gpu->name.starts_with("llvmpipe")) << info.gpu->name;
  EXPECT_TRUE(info.gpu->vulkan_supported);
  ASSERT_TRUE(info.gpu->vram_mb);
  EXPECT_EQ(*info.gpu->vram_mb % 256, 0u);
  EXPECT_GT(info.ram_gb, 0u);
  EXPECT_NE(info.cpu_name, "Unknown CPU");
  EXPECT_EQ(info.os_name, "Linux");
  const auto summary = log.matching("[SystemInfo] Detected: ");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_NE(summary[0].message.find("GPU: " + info.gpu->name), std::string::npos) << summary[0].message;
  EXPECT_TRUE(summary[0].message.ends_with("Vulkan: true")) << summary[0].message;
}

TEST(SystemInfoProbe, ALoaderWithoutADriverGivesNoGpu) {
  // The loader reads the driver list again for each instance.
  ::setenv("VK_ICD_FILENAMES", "/nonexistent/kelvra-no-driver.json", 1);
  ::setenv("VK_DRIVER_FILES", "/nonexistent/kelvra-no-driver.json", 1);
  kelvra::testing::ScopedLogCapture log;
  const auto info = get_system_info();
  ::unsetenv("VK_ICD_FILENAMES");
  ::unsetenv("VK_DRIVER_FILES");
  EXPECT_FALSE(info.gpu);
  EXPECT_EQ(log.matching("[SystemInfo] Failed to create Vulkan instance: VK_ERROR_INCOMPATIBLE_DRIVER").size(), 1u);
  const auto summary = log.matching("[SystemInfo] Detected: ");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_TRUE(summary[0].message.ends_with("No GPU detected")) << summary[0].message;
}

}  // namespace
