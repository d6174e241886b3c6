/*
 * Gathers memory size, processor name, system name and graphics card into one SystemInfo record
 * and logs a summary. get_system_info reads each answer through the functions in SystemSources,
 * with a fallback for a missing one, so the machine's own answers can be replaced. The card comes
 * from a Vulkan probe: open the loader, create an instance, list the devices, sum their local
 * memory and choose one. A probe that fails at some stage logs the reason and leaves the gpu field
 * empty, while the rest of the record is still filled.
 */
#include "app/system_info.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <optional>

#include "core/ascii_text.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "platform/machine.hpp"

namespace kelvra::app {

namespace {

using platform::VulkanDeviceType;
using platform::VulkanInstance;
using platform::VulkanLoader;
using platform::VulkanPhysicalDevice;
using platform::VulkanResult;

// A driver that keeps answering "incomplete" would otherwise hold the command forever.
constexpr int kMaxEnumerationRounds = 8;

// n / 2^shift (shift >= 1) rounded to the nearest whole number, halves up.
std::uint64_t rounded_shift(std::uint64_t n, unsigned shift) {
  // With shift 30, 17,000,000,000 bytes give whole = 15 and a rest of 893,872,640, which is at
  // least half of 2^30 (536,870,912), so the result is 16. Comparing the rest with the half avoids
  // adding the half to n, which could overflow.
  const std::uint64_t whole = n >> shift;
  const std::uint64_t rest = n & ((std::uint64_t{1} << shift) - 1);
  return whole + (rest >= (std::uint64_t{1} << (shift - 1)) ? 1 : 0);
}

// Vulkan's name of a result, or "VkResult(<n>)" for one this table does not know.
std::string vulkan_result_text(VulkanResult r) {
  switch (r) {
    case 0: return "VK_SUCCESS";
    case 1: return "VK_NOT_READY";
    case 2: return "VK_TIMEOUT";
    case 3: return "VK_EVENT_SET";
    case 4: return "VK_EVENT_RESET";
    case 5: return "VK_INCOMPLETE";
    case -1: return "VK_ERROR_OUT_OF_HOST_MEMORY";
    case -2: return "VK_ERROR_OUT_OF_DEVICE_MEMORY";
    case -3: return "VK_ERROR_INITIALIZATION_FAILED";
    case -4: return "VK_ERROR_DEVICE_LOST";
    case -5: return "VK_ERROR_MEMORY_MAP_FAILED";
    case -6: return "VK_ERROR_LAYER_NOT_PRESENT";
    case -7: return "VK_ERROR_EXTENSION_NOT_PRESENT";
    case -8: return "VK_ERROR_FEATURE_NOT_PRESENT";
    case -9: return "VK_ERROR_INCOMPATIBLE_DRIVER";
    case -10: return "VK_ERROR_TOO_MANY_OBJECTS";
    case -11: return "VK_ERROR_FORMAT_NOT_SUPPORTED";
    case -12: return "VK_ERROR_FRAGMENTED_POOL";
    case -13: return "VK_ERROR_UNKNOWN";
    // A code outside the table keeps its number, so -14 is logged as "VkResult(-14)".
    default: return "VkResult(" + std::to_string(r) + ")";
  }
}

// A sum past 64 bits stays at the maximum; wrapping would turn a huge total into a tiny one and
// spoil the comparison in choose_device.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<std::uint64_t>::max();
  return sum;
}

struct Candidate {
  VulkanDeviceType type = VulkanDeviceType::Other;
  std::string name;
  // In bytes, summed over the device-local heaps only; shared system memory in other heaps does
  // not count.
  std::uint64_t device_local = 0;
};

// Destroys the instance on every way out of the probe.
class InstanceHold {
 public:
  // Made only after the instance was created successfully. The loader is held by reference and
  // must outlive this object.
  InstanceHold(VulkanLoader& loader, VulkanInstance instance) : loader_(loader), instance_(instance) {}
  ~InstanceHold() { loader_.destroy_instance(instance_); }
  // A copy would destroy the same instance a second time.
  InstanceHold(const InstanceHold&) = delete;
  InstanceHold& operator=(const InstanceHold&) = delete;

 private:
  VulkanLoader& loader_;
  VulkanInstance instance_;
};

// The devices of the instance, or the result that stopped the enumeration.
std::expected<std::vector<VulkanPhysicalDevice>, VulkanResult> enumerate_devices(VulkanLoader& loader,
                                                                                  VulkanInstance instance) {
  // If every round ends as incomplete, this is the result the caller sees.
  VulkanResult r = platform::kVulkanIncomplete;
  for (int round = 0; round < kMaxEnumerationRounds; ++round) {
    std::uint32_t count = 0;
    // Vulkan's two-step query: a null array asks for the count alone, and the second call fills an
    // array of that size.
    r = loader.enumerate_physical_devices(instance, &count, nullptr);
    if (r != platform::kVulkanSuccess) return std::unexpected(r);
    std::vector<VulkanPhysicalDevice> devices(count);
    if (count == 0) return devices;
    r = loader.enumerate_physical_devices(instance, &count, devices.data());
    // More devices appeared between the two calls: ask again from the start.
    if (r == platform::kVulkanIncomplete) continue;
    if (r != platform::kVulkanSuccess) return std::unexpected(r);
    // The second call writes back how many it filled. If a device vanished in between, say 3
    // announced and 2 delivered, the unused tail is cut off so that no null handle is returned.
    devices.resize(std::min<std::size_t>(count, devices.size()));
    return devices;
  }
  return std::unexpected(r);
}

// A discrete GPU wins over anything else; within the same class (discrete or not) only more
// device-local memory wins, so the first of equals stays. A device that is not discrete and
// has no device-local memory is never taken while nothing has been chosen.
std::optional<std::size_t> choose_device(const std::vector<Candidate>& devices) {
  std::optional<std::size_t> chosen;
  bool chosen_discrete = false;
  std::uint64_t best = 0;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const bool discrete = devices[i].type == VulkanDeviceType::DiscreteGpu;
    // With an integrated device of 16 GiB, then two discrete ones of 8 GiB each, the first is
    // taken for its memory, the second replaces it for being discrete, and the third loses because
    // 8 is not more than 8. A later integrated device cannot win, whatever its size. A discrete
    // device is accepted even with no local memory if none was chosen before.
    if ((discrete && !chosen_discrete) || (discrete == chosen_discrete && devices[i].device_local > best)) {
      chosen = i;
      chosen_discrete = discrete;
      best = devices[i].device_local;
    }
  }
  return chosen;
}

std::optional<records::GpuInfo> probe_gpu(const SystemSources& sources) {
  // A missing source is turned into an error result, so it takes the same path as a loader that
  // failed to open.
  auto opened = sources.open_vulkan ? sources.open_vulkan()
                                    : core::TextResult<std::shared_ptr<VulkanLoader>>(
                                          std::unexpected(std::string("no Vulkan loader")));
  // An open that succeeded but returned a null pointer is also refused, since the loader is
  // dereferenced below.
  if (!opened || !*opened) {
    core::log_info(kSystemInfoTarget, "[SystemInfo] Vulkan not available: {}",
                   opened ? std::string("no Vulkan loader") : opened.error());
    return std::nullopt;
  }
  VulkanLoader& loader = **opened;

  VulkanInstance instance = nullptr;
  const VulkanResult created = loader.create_instance(platform::kVulkanApi10, &instance);
  if (created != platform::kVulkanSuccess) {
    core::log_info(kSystemInfoTarget, "[SystemInfo] Failed to create Vulkan instance: {}", vulkan_result_text(created));
    return std::nullopt;
  }
  // Declared after opened, so it is destroyed first: the instance goes while the loader is still
  // held.
  InstanceHold hold(loader, instance);

  auto devices = enumerate_devices(loader, instance);
  if (!devices) {
    core::log_info(kSystemInfoTarget, "[SystemInfo] Failed to enumerate Vulkan devices: {}",
                   vulkan_result_text(devices.error()));
    return std::nullopt;
  }
  if (devices->empty()) {
    core::log_info(kSystemInfoTarget, "[SystemInfo] No Vulkan physical devices found");
    return std::nullopt;
  }

  std::vector<Candidate> candidates;
  candidates.reserve(devices->size());
  for (VulkanPhysicalDevice device : *devices) {
    auto properties = loader.device_properties(device);
    Candidate c{properties.type, std::move(properties.name), 0};
    auto heaps = loader.memory_heaps(device);
    // Heaps beyond Vulkan's limit are ignored.
    if (heaps.size() > platform::kVulkanMaxMemoryHeaps) heaps.resize(platform::kVulkanMaxMemoryHeaps);
    for (const auto& heap : heaps)
      if (heap.device_local) c.device_local = saturating_add(c.device_local, heap.size);
    candidates.push_back(std::move(c));
  }
  const auto chosen = choose_device(candidates);
  // Happens when devices exist but none is discrete or has local memory; this case ends without a
  // log line of its own.
  if (!chosen) return std::nullopt;

  const Candidate& c = candidates[*chosen];
  const std::uint64_t mib = rounded_shift(c.device_local, 20);
  records::GpuInfo gpu;
  gpu.name = core::to_valid_utf8(c.name);
  // Rounds to the nearest multiple of 256 MiB, which hides small amounts a driver holds back: 8188
  // MiB is 31 full steps and a rest of 252, at least 128, so 32 * 256 = 8192. Less than 128 MiB
  // becomes 0.
  gpu.vram_mb = rounded_shift(mib, 8) * 256;
  gpu.vulkan_supported = true;
  return gpu;
}

}  // namespace

SystemSources machine_sources() {
  SystemSources s;
  s.total_memory = [] { return platform::total_physical_memory(); };
  s.processor_brands = [] { return platform::processor_brands(); };
  // Read at once, while the other three are functions that run only when get_system_info calls
  // them.
  s.os_name = std::string(platform::os_name());
  s.open_vulkan = [] { return platform::open_vulkan_loader(); };
  return s;
}

records::SystemInfo get_system_info(const SystemSources& sources) {
  records::SystemInfo info;
  // Whole GiB, rounded; 0 when there is no memory source.
  info.ram_gb = rounded_shift(sources.total_memory ? sources.total_memory() : 0, 30);
  const auto brands = sources.processor_brands ? sources.processor_brands() : std::vector<std::string>{};
  // Only the first processor's name is used. It is trimmed of padding and made valid UTF-8 before
  // it enters the record.
  info.cpu_name = brands.empty() ? std::string("Unknown CPU") : core::to_valid_utf8(core::ascii_trim(brands.front()));
  info.os_name = sources.os_name;
  info.gpu = probe_gpu(sources);

  if (info.gpu) {
    core::log_info(kSystemInfoTarget,
                   "[SystemInfo] Detected: {} \u00B7 {}GB RAM \u00B7 {} \u00B7 GPU: {} \u00B7 VRAM: {}MB \u00B7 Vulkan: {}",
                   info.cpu_name, info.ram_gb, info.os_name, info.gpu->name, info.gpu->vram_mb.value_or(0),
                   info.gpu->vulkan_supported);
  } else {
    core::log_info(kSystemInfoTarget, "[SystemInfo] Detected: {} \u00B7 {}GB RAM \u00B7 {} \u00B7 No GPU detected",
                   info.cpu_name, info.ram_gb, info.os_name);
  }
  return info;
}

records::SystemInfo get_system_info() { return get_system_info(machine_sources()); }

}  // namespace kelvra::app
