/*
 * Gives the Vulkan loader's soname, which is present without development packages.
 */
#include "platform/vulkan_loader.hpp"

namespace kelvra::platform {

const char* vulkan_loader_library_name() { return "libvulkan.so.1"; }

}  // namespace kelvra::platform
