#pragma once
// What capture tests measure in a recorded tone: its level, its frequency, and the first
// loud stretch of a given length to arrive from a source that is read in turns.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace kelvra::testing {

inline double rms(const std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += static_cast<double>(x) * x;
  return v.empty() ? 0.0 : std::sqrt(s / static_cast<double>(v.size()));
}

// The tone's frequency from the median time between upward zero crossings (each placed
// between its two samples). The median, not the count over the whole stretch: a loaded
// machine can leave a short gap in the played tone, which would lower the count.
inline double frequency_of(const std::vector<float>& v, std::uint32_t rate) {
  std::vector<double> at;
  for (std::size_t i = 1; i < v.size(); ++i) {
    if (v[i - 1] < 0.0F && v[i] >= 0.0F) {
      at.push_back(static_cast<double>(i - 1) + static_cast<double>(-v[i - 1]) / static_cast<double>(v[i] - v[i - 1]));
    }
  }
  if (at.size() < 3) return 0.0;
  std::vector<double> periods;
  for (std::size_t i = 1; i < at.size(); ++i) periods.push_back(at[i] - at[i - 1]);
  std::nth_element(periods.begin(), periods.begin() + static_cast<std::ptrdiff_t>(periods.size() / 2), periods.end());
  return static_cast<double>(rate) / periods[periods.size() / 2];
}

// Gathers samples until a stretch of the given length has arrived whose every tenth is
// louder than min_rms; that stretch, or nothing when the limit passes first.
template <class Take>
std::vector<float> loud_stretch(Take take, std::size_t length, std::chrono::seconds limit, double min_rms = 0.3) {
  std::vector<float> all;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto more = take();
    all.insert(all.end(), more.begin(), more.end());
    if (all.size() >= length) {
      std::vector<float> tail(all.end() - static_cast<std::ptrdiff_t>(length), all.end());
      bool loud = true;
      for (std::size_t k = 0; k < 10 && loud; ++k) {
        std::vector<float> part(tail.begin() + static_cast<std::ptrdiff_t>(k * length / 10),
                                tail.begin() + static_cast<std::ptrdiff_t>((k + 1) * length / 10));
        loud = rms(part) > min_rms;
      }
      if (loud) return tail;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

}  // namespace kelvra::testing
