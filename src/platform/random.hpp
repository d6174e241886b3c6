#pragma once
// Random bytes from the operating system's own source (getrandom(2); BCryptGenRandom).

#include <cstddef>
#include <system_error>

namespace kelvra::platform {

// Fills all size bytes, or fails with the system's error.
std::error_code fill_random(void* out, std::size_t size);

}  // namespace kelvra::platform
