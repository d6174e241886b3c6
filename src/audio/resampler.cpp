#include "audio/resampler.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include <fmt/format.h>

namespace kelvra::audio {

namespace {

// A chunk longer than this is resampled in pieces of this length, each one as if it were a
// chunk of its own: in one long run the 32-bit read position would lose its fraction, and past
// 2^26 samples adding the step would no longer move it at all.
constexpr std::size_t kMaxPiece = std::size_t{1} << 16;

// No buffer of more samples than this is made (8 GiB of samples).
constexpr std::size_t kMaxOutput = std::size_t{1} << 31;

inline float finite_or_zero(float x) { return std::isfinite(x) ? x : 0.0F; }

// Catmull-Rom spline between p1 (t = 0) and p2 (t = 1).
inline float catmull_rom(float p0, float p1, float p2, float p3, float t) {
  const float t2 = t * t;
  const float t3 = t2 * t;
  return 0.5F * (2.0F * p1 + (p2 - p0) * t + (2.0F * p0 - 5.0F * p1 + 4.0F * p2 - p3) * t2 +
                 (3.0F * p1 - p0 - 3.0F * p2 + p3) * t3);
}

core::AppError zero_rate(std::uint32_t from, std::uint32_t to) {
  return core::AppError::audio(fmt::format("Cannot resample from {} Hz to {} Hz: a rate of 0 Hz", from, to));
}

}  // namespace

StatefulResampler::StatefulResampler(std::uint32_t source_rate, std::uint32_t target_rate)
    : source_rate_(source_rate),
      target_rate_(target_rate),
      step_(static_cast<float>(source_rate) / static_cast<float>(target_rate)) {}

core::Result<StatefulResampler> StatefulResampler::create(std::uint32_t source_rate, std::uint32_t target_rate) {
  if (source_rate == 0 || target_rate == 0) return core::fail(zero_rate(source_rate, target_rate));
  return StatefulResampler(source_rate, target_rate);
}

std::vector<float> StatefulResampler::process(std::span<const float> chunk) {
  std::vector<float> out;
  out.reserve(static_cast<std::size_t>(static_cast<float>(chunk.size()) / step_) + 1);
  process_into(chunk, out);
  return out;
}

void StatefulResampler::process_into(std::span<const float> chunk, std::vector<float>& out) {
  if (source_rate_ == target_rate_) {
    out.insert(out.end(), chunk.begin(), chunk.end());
    return;
  }
  if (chunk.size() <= kMaxPiece) {
    process_piece(chunk, out);
    return;
  }
  for (std::size_t off = 0; off < chunk.size(); off += kMaxPiece)
    process_piece(chunk.subspan(off, std::min(kMaxPiece, chunk.size() - off)), out);
}

void StatefulResampler::process_piece(std::span<const float> chunk, std::vector<float>& out) {
  const auto n = static_cast<std::int64_t>(chunk.size());
  // Index -1, -2 and -3 are the newest, middle and oldest sample of the previous chunk.
  auto at = [&](std::int64_t i) -> float {
    if (i >= 0) return finite_or_zero(chunk[static_cast<std::size_t>(i)]);
    if (i >= -3) return history_[static_cast<std::size_t>(3 + i)];
    return 0.0F;
  };
  for (;;) {
    const auto k = static_cast<std::int64_t>(std::floor(position_));
    if (k + 2 >= n) break;
    const float t = position_ - static_cast<float>(k);
    out.push_back(catmull_rom(at(k - 1), at(k), at(k + 1), at(k + 2), t));
    position_ += step_;
  }
  if (n >= 3) {
    history_ = {at(n - 3), at(n - 2), at(n - 1)};
  } else if (n == 2) {
    history_ = {history_[2], at(0), at(1)};
  } else if (n == 1) {
    history_ = {history_[1], history_[2], at(0)};
  }
  position_ -= static_cast<float>(n);
}

core::Result<std::vector<float>> resample_cubic(std::span<const float> input, std::uint32_t from_rate,
                                                std::uint32_t to_rate) {
  if (from_rate == 0 || to_rate == 0) return core::fail(zero_rate(from_rate, to_rate));
  if (from_rate == to_rate) return std::vector<float>(input.begin(), input.end());
  const float ratio = static_cast<float>(from_rate) / static_cast<float>(to_rate);
  // Lengths up to 2^24 are exact in 32 bits; longer ones are divided in 64.
  double length = 0;
  if (input.size() <= (std::size_t{1} << 24)) {
    length = std::ceil(static_cast<float>(input.size()) / ratio);
  } else {
    length = std::ceil(static_cast<double>(input.size()) / static_cast<double>(ratio));
  }
  if (length > static_cast<double>(kMaxOutput))
    return core::fail(core::AppError::audio(fmt::format(
        "Cannot resample {} samples from {} Hz to {} Hz: the result would be too long", input.size(), from_rate,
        to_rate)));
  const auto out_len = static_cast<std::size_t>(length);
  std::vector<float> out(out_len);
  if (input.empty()) return out;
  const auto last = static_cast<std::int64_t>(input.size()) - 1;
  auto at = [&](std::int64_t i) { return finite_or_zero(input[static_cast<std::size_t>(std::clamp<std::int64_t>(i, 0, last))]); };
  for (std::size_t i = 0; i < out_len; ++i) {
    // The position is kept in 64 bits: in 32 an hour of audio would be read in steps of 16
    // samples. The interpolation itself stays 32-bit.
    const double position = static_cast<double>(ratio) * static_cast<double>(i);
    const auto k = static_cast<std::int64_t>(std::floor(position));
    const auto t = static_cast<float>(position - static_cast<double>(k));
    out[i] = catmull_rom(at(k - 1), at(k), at(k + 1), at(k + 2), t);
  }
  return out;
}

}  // namespace kelvra::audio
