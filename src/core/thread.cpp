/*
 * Hands the calling thread's name to the platform layer's setter.
 */
#include "core/thread.hpp"

#include "platform/thread_name.hpp"

namespace kelvra::core {

void set_current_thread_name(const std::string& name) { platform::set_current_thread_name(name); }

}  // namespace kelvra::core
