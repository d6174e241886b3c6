/*
 * Opens the system's Vulkan loader and turns a few of its calls into plain types. The open step
 * looks up five entry points and gives out a loader object only when all are found; its methods
 * then call through the stored pointers and copy the results out of Vulkan's own structures.
 * Callers share one object for the process, made under a lock by the first request that succeeds.
 */
#include "platform/vulkan_loader.hpp"

#include <vulkan/vulkan_core.h>

#include <algorithm>
#include <mutex>

#include "platform/shared_library.hpp"

namespace kelvra::platform {

namespace {

class SystemVulkanLoader final : public VulkanLoader {
 public:
  // Keeps the library open for the life of the process: a driver loaded through it may have
  // registered exit handlers that must still find their code.
  static std::expected<std::shared_ptr<VulkanLoader>, std::string> open() {
    const char* file = vulkan_loader_library_name();
    auto lib = open_system_library(file);
    if (!lib) return std::unexpected(std::move(lib.error()));
    auto loader = std::shared_ptr<SystemVulkanLoader>(new SystemVulkanLoader);
    std::string missing;
    // Casts the symbol to the type of the pointer it is given and notes the first name not found,
    // so the error names one entry point even if several are missing.
    auto find = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(shared_library_symbol(*lib, name));
      if (!fn && missing.empty()) missing = name;
    };
    find(loader->create_, "vkCreateInstance");
    find(loader->destroy_, "vkDestroyInstance");
    find(loader->enumerate_, "vkEnumeratePhysicalDevices");
    find(loader->properties_, "vkGetPhysicalDeviceProperties");
    find(loader->memory_, "vkGetPhysicalDeviceMemoryProperties");
    if (!missing.empty()) {
      // Nothing has been called through the library yet, so it can be closed here, unlike after a
      // success.
      close_shared_library(*lib);
      return std::unexpected(std::string(file) + " has no entry point " + missing);
    }
    return loader;
  }

  VulkanResult create_instance(std::uint32_t api_version, VulkanInstance* instance) override {
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.apiVersion = api_version;
    VkInstanceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    info.pApplicationInfo = &app;
    // Starts as null, so the caller gets a null handle when a failed call leaves it untouched.
    VkInstance made = VK_NULL_HANDLE;
    const VkResult r = create_(&info, nullptr, &made);
    *instance = made;
    return r;
  }

  void destroy_instance(VulkanInstance instance) override { destroy_(static_cast<VkInstance>(instance), nullptr); }

  VulkanResult enumerate_physical_devices(VulkanInstance instance, std::uint32_t* count,
                                          VulkanPhysicalDevice* devices) override {
    if (!devices) return enumerate_(static_cast<VkInstance>(instance), count, nullptr);
    // The caller's array holds void pointers, so the typed handles go through a buffer that starts
    // as nulls. With room for 2 and 3 devices present, 2 are copied, *count stays 2 and the result
    // is kVulkanIncomplete.
    std::vector<VkPhysicalDevice> got(*count);
    const VkResult r = enumerate_(static_cast<VkInstance>(instance), count, got.data());
    const std::uint32_t n = std::min<std::uint32_t>(*count, static_cast<std::uint32_t>(got.size()));
    for (std::uint32_t i = 0; i < n; ++i) devices[i] = got[i];
    return r;
  }

  VulkanDeviceProperties device_properties(VulkanPhysicalDevice device) override {
    VkPhysicalDeviceProperties p{};
    properties_(static_cast<VkPhysicalDevice>(device), &p);
    VulkanDeviceProperties out;
    out.type = static_cast<VulkanDeviceType>(p.deviceType);
    // The search is bounded by the array's size, so a name without a terminator is taken whole and
    // nothing past it is read.
    out.name.assign(p.deviceName, std::find(p.deviceName, p.deviceName + sizeof p.deviceName, '\0'));
    return out;
  }

  std::vector<VulkanMemoryHeap> memory_heaps(VulkanPhysicalDevice device) override {
    VkPhysicalDeviceMemoryProperties m{};
    memory_(static_cast<VkPhysicalDevice>(device), &m);
    // Keeps the loop inside the fixed memoryHeaps array whatever count is reported.
    const std::uint32_t n = std::min<std::uint32_t>(m.memoryHeapCount, VK_MAX_MEMORY_HEAPS);
    std::vector<VulkanMemoryHeap> out;
    out.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i)
      out.push_back({m.memoryHeaps[i].size, (m.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) != 0});
    return out;
  }

 private:
  SystemVulkanLoader() = default;

  PFN_vkCreateInstance create_ = nullptr;
  PFN_vkDestroyInstance destroy_ = nullptr;
  PFN_vkEnumeratePhysicalDevices enumerate_ = nullptr;
  PFN_vkGetPhysicalDeviceProperties properties_ = nullptr;
  PFN_vkGetPhysicalDeviceMemoryProperties memory_ = nullptr;
};

}  // namespace

std::expected<std::shared_ptr<VulkanLoader>, std::string> open_vulkan_loader() {
  static std::mutex mutex;
  static std::shared_ptr<VulkanLoader> loader;
  // Held during the open as well, so two first callers cannot each open the library.
  std::lock_guard lk(mutex);
  if (!loader) {
    // A failure is not kept: the loader may be installed while the program runs.
    auto opened = SystemVulkanLoader::open();
    if (!opened) return opened;
    loader = std::move(*opened);
  }
  return loader;
}

}  // namespace kelvra::platform
