#pragma once
// The few entry points of the system's Vulkan loader that the system-information probe uses,
// with plain types so that nothing above this layer sees the Vulkan headers. The loader is
// opened at run time: a machine without one still runs the program.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace kelvra::platform {

// Vulkan's own result codes (VkResult): 0 is success, positive values are successes with a
// remark, negative ones errors.
using VulkanResult = std::int32_t;
inline constexpr VulkanResult kVulkanSuccess = 0;
inline constexpr VulkanResult kVulkanIncomplete = 5;

// Vulkan's device types, by their values.
enum class VulkanDeviceType : std::uint32_t { Other = 0, IntegratedGpu = 1, DiscreteGpu = 2, VirtualGpu = 3, Cpu = 4 };

// The packed version number of Vulkan 1.0.
inline constexpr std::uint32_t kVulkanApi10 = 1u << 22;

// The most memory heaps a device reports.
inline constexpr std::size_t kVulkanMaxMemoryHeaps = 16;

using VulkanInstance = void*;
using VulkanPhysicalDevice = void*;

struct VulkanDeviceProperties {
  VulkanDeviceType type = VulkanDeviceType::Other;
  std::string name;  // the driver's bytes up to the terminator, not checked as UTF-8
};

struct VulkanMemoryHeap {
  std::uint64_t size = 0;
  bool device_local = false;
};

class VulkanLoader {
 public:
  virtual ~VulkanLoader() = default;
  // An instance with no application or engine name, versions 0, the given API version, no
  // layers and no extensions.
  virtual VulkanResult create_instance(std::uint32_t api_version, VulkanInstance* instance) = 0;
  virtual void destroy_instance(VulkanInstance instance) = 0;
  // vkEnumeratePhysicalDevices: with devices null, *count receives the number; otherwise up to
  // *count devices are written, *count becomes the number written and kVulkanIncomplete says
  // that there were more.
  virtual VulkanResult enumerate_physical_devices(VulkanInstance instance, std::uint32_t* count,
                                                  VulkanPhysicalDevice* devices) = 0;
  virtual VulkanDeviceProperties device_properties(VulkanPhysicalDevice device) = 0;
  // At most kVulkanMaxMemoryHeaps.
  virtual std::vector<VulkanMemoryHeap> memory_heaps(VulkanPhysicalDevice device) = 0;
};

// The system's loader (libvulkan.so.1, vulkan-1.dll), opened when first asked for and kept for
// the life of the process. The error is the system's text for why it could not be opened.
std::expected<std::shared_ptr<VulkanLoader>, std::string> open_vulkan_loader();

// The loader's file name on this system (the one piece of the loader that differs by platform).
const char* vulkan_loader_library_name();

}  // namespace kelvra::platform
