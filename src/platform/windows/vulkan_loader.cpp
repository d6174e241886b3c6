#include "platform/vulkan_loader.hpp"

#include <windows.h>
#include <vulkan/vulkan_core.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace kelvra::platform {

namespace {

std::string last_error_text() {
  const DWORD code = GetLastError();
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n && buffer) {
    std::wstring w(buffer, n);
    while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ')) w.pop_back();
    const std::u8string u = std::filesystem::path(w).u8string();
    text.assign(u.begin(), u.end());
  }
  if (buffer) LocalFree(buffer);
  if (text.empty()) text = "error " + std::to_string(code);
  return "vulkan-1.dll: " + text;
}

class DllVulkanLoader final : public VulkanLoader {
 public:
  // Keeps the library loaded for the life of the process, like the drivers it loads.
  static std::expected<std::shared_ptr<VulkanLoader>, std::string> open() {
    HMODULE lib = LoadLibraryW(L"vulkan-1.dll");
    if (!lib) return std::unexpected(last_error_text());
    auto loader = std::shared_ptr<DllVulkanLoader>(new DllVulkanLoader);
    std::string missing;
    auto find = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(reinterpret_cast<void*>(GetProcAddress(lib, name)));
      if (!fn && missing.empty()) missing = name;
    };
    find(loader->create_, "vkCreateInstance");
    find(loader->destroy_, "vkDestroyInstance");
    find(loader->enumerate_, "vkEnumeratePhysicalDevices");
    find(loader->properties_, "vkGetPhysicalDeviceProperties");
    find(loader->memory_, "vkGetPhysicalDeviceMemoryProperties");
    if (!missing.empty()) {
      FreeLibrary(lib);
      return std::unexpected("vulkan-1.dll has no entry point " + missing);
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
    VkInstance made = VK_NULL_HANDLE;
    const VkResult r = create_(&info, nullptr, &made);
    *instance = made;
    return r;
  }

  void destroy_instance(VulkanInstance instance) override { destroy_(static_cast<VkInstance>(instance), nullptr); }

  VulkanResult enumerate_physical_devices(VulkanInstance instance, std::uint32_t* count,
                                          VulkanPhysicalDevice* devices) override {
    if (!devices) return enumerate_(static_cast<VkInstance>(instance), count, nullptr);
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
    out.name.assign(p.deviceName, strnlen(p.deviceName, sizeof p.deviceName));
    return out;
  }

  std::vector<VulkanMemoryHeap> memory_heaps(VulkanPhysicalDevice device) override {
    VkPhysicalDeviceMemoryProperties m{};
    memory_(static_cast<VkPhysicalDevice>(device), &m);
    const std::uint32_t n = std::min<std::uint32_t>(m.memoryHeapCount, VK_MAX_MEMORY_HEAPS);
    std::vector<VulkanMemoryHeap> out;
    out.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i)
      out.push_back({m.memoryHeaps[i].size, (m.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) != 0});
    return out;
  }

 private:
  DllVulkanLoader() = default;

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
  std::lock_guard lk(mutex);
  if (!loader) {
    // A failure is not kept: the loader may be installed while the program runs.
    auto opened = DllVulkanLoader::open();
    if (!opened) return opened;
    loader = std::move(*opened);
  }
  return loader;
}

}  // namespace kelvra::platform
