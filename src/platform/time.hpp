#pragma once
// Calendar time of a moment, thread-safe.

#include <ctime>

namespace kelvra::platform {

std::tm utc_time(std::time_t t);
std::tm local_time(std::time_t t);

}  // namespace kelvra::platform
