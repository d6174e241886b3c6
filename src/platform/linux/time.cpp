/*
 * Converts times with the reentrant calls, which fill a local tm, not shared storage.
 */
#include "platform/time.hpp"

namespace kelvra::platform {

std::tm utc_time(std::time_t t) {
  std::tm out{};
  ::gmtime_r(&t, &out);
  return out;
}

std::tm local_time(std::time_t t) {
  std::tm out{};
  ::localtime_r(&t, &out);
  return out;
}

}  // namespace kelvra::platform
