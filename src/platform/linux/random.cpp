/*
 * Fills a buffer from the kernel's random source, looping until size bytes are in.
 */
#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace kelvra::platform {

std::error_code fill_random(void* out, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(out);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::getrandom(bytes + got, size - got, 0);
    if (n < 0) {
      // A signal interrupted the call before any byte came: ask again.
      if (errno == EINTR) continue;
      return {errno, std::generic_category()};
    }
    got += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace kelvra::platform
