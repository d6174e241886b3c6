/*
 * Names the calling thread, cut to 15 bytes: Linux allows 16 with the null.
 */
#include "platform/thread_name.hpp"

#include <pthread.h>

namespace kelvra::platform {

void set_current_thread_name(const std::string& name) {
  std::string shortened = name.substr(0, 15);
  ::pthread_setname_np(::pthread_self(), shortened.c_str());
}

}  // namespace kelvra::platform
