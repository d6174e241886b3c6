#pragma once
// What machine the program runs on, for the user interface: memory, processor, operating
// system and the graphics device usable through Vulkan. Every call probes anew and keeps
// nothing; it runs on the caller's thread.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "platform/vulkan_loader.hpp"
#include "records/command_results.hpp"

namespace kelvra::app {

inline constexpr std::string_view kSystemInfoTarget = "nuvrel_kelvra::system_info";

// Where the probe asks; tests give their own.
struct SystemSources {
  std::function<std::uint64_t()> total_memory;               // bytes
  std::function<std::vector<std::string>()> processor_brands;  // one per processor
  std::string os_name;
  std::function<core::TextResult<std::shared_ptr<platform::VulkanLoader>>()> open_vulkan;
};

// The running machine: the platform's queries and the system's Vulkan loader.
SystemSources machine_sources();

// Never fails: whatever goes wrong in the graphics probe gives a record without a GPU (and a
// line in the log). Logs one summary line.
records::SystemInfo get_system_info(const SystemSources& sources);
records::SystemInfo get_system_info();

}  // namespace kelvra::app
