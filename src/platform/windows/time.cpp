/*
 * Splits a time into UTC or local calendar fields; Microsoft's _s functions take the result first.
 */
#include "platform/time.hpp"

namespace kelvra::platform {

std::tm utc_time(std::time_t t) {
  std::tm out{};
  (void)::gmtime_s(&out, &t);
  return out;
}

std::tm local_time(std::time_t t) {
  std::tm out{};
  (void)::localtime_s(&out, &t);
  return out;
}

}  // namespace kelvra::platform
