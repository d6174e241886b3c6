#pragma once
// What the machine is: its total physical memory, its processors and the system's name.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvra::platform {

// Total physical memory in bytes; 0 when the system does not say.
std::uint64_t total_physical_memory();

// The brand name of each logical processor, in the system's order, as the system gives it
// (untrimmed); empty when the system names none.
std::vector<std::string> processor_brands();

// The operating system's name, a fixed text per platform: "Linux" or "Windows".
std::string_view os_name();

}  // namespace kelvra::platform
