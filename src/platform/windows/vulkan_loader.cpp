/*
 * Gives the file name of the Vulkan loader on Windows.
 */
#include "platform/vulkan_loader.hpp"

namespace kelvra::platform {

const char* vulkan_loader_library_name() { return "vulkan-1.dll"; }

}  // namespace kelvra::platform
