/*
 * Fills a buffer from the system's random generator, in pieces because its length parameter is a
 * 32-bit ULONG. On an error the buffer may be partly filled.
 */
#include "platform/random.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <limits>

namespace kelvra::platform {

std::error_code fill_random(void* out, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(out);
  while (size > 0) {
    // 5 GiB goes as 4294967295 bytes, then 1073741825.
    const ULONG chunk = size > std::numeric_limits<ULONG>::max() ? std::numeric_limits<ULONG>::max() : static_cast<ULONG>(size);
    const NTSTATUS status = ::BCryptGenRandom(nullptr, bytes, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) return {static_cast<int>(status), std::system_category()};
    bytes += chunk;
    size -= chunk;
  }
  return {};
}

}  // namespace kelvra::platform
