// The RFC 3339 text of a moment: stored files keep both fraction forms, so each is pinned.

#include "core/clock.hpp"

#include <gtest/gtest.h>

namespace kelvra::core {
namespace {

TEST(Rfc3339Utc, FractionForms) {
  using namespace std::chrono;
  const sys_time<nanoseconds> base = sys_days{year{2024} / 12 / 31} + hours(23) + minutes(59) + seconds(58);
  const struct {
    sys_time<nanoseconds> when;
    const char* shortest;
    const char* nanos;
  } cases[] = {
      {base, "2024-12-31T23:59:58+00:00", "2024-12-31T23:59:58.000000000+00:00"},
      {base + milliseconds(5), "2024-12-31T23:59:58.005+00:00", "2024-12-31T23:59:58.005000000+00:00"},
      {base + microseconds(1500), "2024-12-31T23:59:58.001500+00:00", "2024-12-31T23:59:58.001500000+00:00"},
      {base + nanoseconds(7), "2024-12-31T23:59:58.000000007+00:00", "2024-12-31T23:59:58.000000007+00:00"},
      // Before the epoch the fraction still counts up from the whole second below.
      {sys_days{year{1969} / 12 / 31} + hours(23) + minutes(59) + seconds(59) + milliseconds(250),
       "1969-12-31T23:59:59.250+00:00", "1969-12-31T23:59:59.250000000+00:00"},
  };
  for (const auto& c : cases) {
    const auto when = time_point_cast<system_clock::duration>(c.when);
    EXPECT_EQ(rfc3339_utc(when, Rfc3339Fraction::shortest), c.shortest);
    EXPECT_EQ(rfc3339_utc(when, Rfc3339Fraction::nanoseconds), c.nanos);
  }
}

}  // namespace
}  // namespace kelvra::core
