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

// The output length of resample_cubic for n input samples: ceil(n / ratio). Lengths up to
// 2^24 are exact in 32 bits; longer ones are divided in 64.
core::Result<std::size_t> output_length(std::size_t n, float ratio, std::uint32_t from, std::uint32_t to) {
  double length = 0;
  if (n <= (std::size_t{1} << 24)) {
    length = std::ceil(static_cast<float>(n) / ratio);
  } else {
    length = std::ceil(static_cast<double>(n) / static_cast<double>(ratio));
  }
  if (length > static_cast<double>(kMaxOutput))
    return core::fail(core::AppError::audio(
        fmt::format("Cannot resample {} samples from {} Hz to {} Hz: the result would be too long", n, from, to)));
  return static_cast<std::size_t>(length);
}

// The read position of output sample i. It is kept in 64 bits: in 32 an hour of audio would be
// read in steps of 16 samples. The interpolation itself stays 32-bit.
inline double position_of(float ratio, std::size_t i) { return static_cast<double>(ratio) * static_cast<double>(i); }

// Output frames [first, end) of the whole-buffer resampler, every channel at once, appended
// interleaved to out (with push_back rather than a resize: the samples are written once, not
// cleared first and then overwritten). in holds interleaved input frames from frame base on;
// reads are clamped to frames [0, last], whose edge samples thereby repeat.
void cubic_frames(const float* in, std::size_t channels, std::int64_t base, std::int64_t last, float ratio,
                  std::size_t first, std::size_t end, std::vector<float>& out) {
  auto frame = [&](std::int64_t i) {
    return in + static_cast<std::size_t>(std::clamp<std::int64_t>(i, 0, last) - base) * channels;
  };
  for (std::size_t i = first; i < end; ++i) {
    const double position = position_of(ratio, i);
    // The position is never negative, so truncation is its floor (and needs no call into the
    // maths library on processors without a rounding instruction).
    const auto k = static_cast<std::int64_t>(position);
    const auto t = static_cast<float>(position - static_cast<double>(k));
    if (channels == 1 && k >= 1 && k + 2 <= last) {
      // Away from the edges, nothing to clamp.
      const float* p = in + (k - 1 - base);
      out.push_back(catmull_rom(finite_or_zero(p[0]), finite_or_zero(p[1]), finite_or_zero(p[2]),
                                finite_or_zero(p[3]), t));
      continue;
    }
    const float* p0 = frame(k - 1);
    const float* p1 = frame(k);
    const float* p2 = frame(k + 1);
    const float* p3 = frame(k + 2);
    for (std::size_t c = 0; c < channels; ++c) {
      out.push_back(catmull_rom(finite_or_zero(p0[c]), finite_or_zero(p1[c]), finite_or_zero(p2[c]),
                                finite_or_zero(p3[c]), t));
    }
  }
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
  auto length = output_length(input.size(), ratio, from_rate, to_rate);
  if (!length) return core::fail(length.error());
  std::vector<float> out;
  if (input.empty()) {
    out.resize(*length);
    return out;
  }
  out.reserve(*length);
  cubic_frames(input.data(), 1, 0, static_cast<std::int64_t>(input.size()) - 1, ratio, 0, *length, out);
  return out;
}

core::Result<void> resample_cubic_interleaved(std::span<const float> interleaved, std::uint32_t channels,
                                              std::uint32_t from_rate, std::uint32_t to_rate, std::vector<float>& out) {
  if (from_rate == 0 || to_rate == 0) return core::fail(zero_rate(from_rate, to_rate));
  const std::size_t ch = std::max<std::uint32_t>(channels, 1);
  if (from_rate == to_rate) {
    out.assign(interleaved.begin(), interleaved.end());
    return {};
  }
  const float ratio = static_cast<float>(from_rate) / static_cast<float>(to_rate);
  const std::size_t frames = interleaved.size() / ch;
  if (interleaved.size() % ch == 0) {
    auto length = output_length(frames, ratio, from_rate, to_rate);
    if (!length) return core::fail(length.error());
    // Emptied, not cleared to zeros: every sample is written below, into the reused storage.
    out.clear();
    if (frames == 0) {
      out.resize(*length * ch);
      return {};
    }
    out.reserve(*length * ch);
    cubic_frames(interleaved.data(), ch, 0, static_cast<std::int64_t>(frames) - 1, ratio, 0, *length, out);
    return {};
  }
  // An incomplete last frame: the first channels are one sample longer than the others, and
  // their results may be too.
  std::vector<std::vector<float>> split(ch);
  for (auto& c : split) c.reserve(frames + 1);
  for (std::size_t i = 0; i < interleaved.size(); ++i) split[i % ch].push_back(interleaved[i]);
  std::size_t longest = 0;
  for (auto& c : split) {
    auto resampled = resample_cubic(c, from_rate, to_rate);
    if (!resampled) return core::fail(resampled.error());
    c = std::move(*resampled);
    longest = std::max(longest, c.size());
  }
  out.clear();
  out.reserve(longest * ch);
  for (std::size_t f = 0; f < longest; ++f) {
    for (const auto& c : split) {
      if (f < c.size()) out.push_back(c[f]);
    }
  }
  return {};
}

PiecewiseCubicResampler::PiecewiseCubicResampler(std::uint32_t from_rate, std::uint32_t to_rate, std::uint32_t channels)
    : from_rate_(from_rate),
      to_rate_(to_rate),
      channels_(std::max<std::uint32_t>(channels, 1)),
      ratio_(static_cast<float>(from_rate) / static_cast<float>(to_rate)) {}

core::Result<PiecewiseCubicResampler> PiecewiseCubicResampler::create(std::uint32_t from_rate, std::uint32_t to_rate,
                                                                      std::uint32_t channels) {
  if (from_rate == 0 || to_rate == 0) return core::fail(zero_rate(from_rate, to_rate));
  return PiecewiseCubicResampler(from_rate, to_rate, channels);
}

void PiecewiseCubicResampler::push(std::span<const float> frames, std::vector<float>& out) {
  const std::size_t ch = channels_;
  if (from_rate_ == to_rate_) {
    out.insert(out.end(), frames.begin(), frames.end());
    return;
  }
  kept_.insert(kept_.end(), frames.begin(), frames.end());
  frames_in_ += frames.size() / ch;
  if (frames_in_ < 3) return;
  // Output frame i can be written once frame floor(position) + 2 has arrived, that is while
  // its position is below frames_in_ - 2. The estimate is set right with the exact test.
  const auto limit = static_cast<double>(frames_in_ - 2);
  auto ready = [&](std::size_t i) { return position_of(ratio_, i) < limit; };
  auto end = static_cast<std::size_t>(limit / static_cast<double>(ratio_));
  end = std::max(end, next_out_);
  while (end > next_out_ && !ready(end - 1)) --end;
  while (ready(end)) ++end;
  if (end > next_out_) {
    cubic_frames(kept_.data(), ch, static_cast<std::int64_t>(kept_first_), static_cast<std::int64_t>(frames_in_) - 1,
                 ratio_, next_out_, end, out);
    next_out_ = end;
  }
  // Keep the frames the next output frame reads, and always the last three, which the edge
  // frames at finish may read.
  const auto k = static_cast<std::size_t>(std::floor(position_of(ratio_, next_out_)));
  const std::size_t keep_from = std::min(k > 0 ? k - 1 : 0, frames_in_ - 3);
  if (keep_from > kept_first_) {
    kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>((keep_from - kept_first_) * ch));
    kept_first_ = keep_from;
  }
}

core::Result<void> PiecewiseCubicResampler::finish(std::vector<float>& out) {
  if (from_rate_ == to_rate_) return {};
  const std::size_t ch = channels_;
  auto length = output_length(frames_in_, ratio_, from_rate_, to_rate_);
  if (!length) return core::fail(length.error());
  if (next_out_ > *length) {
    out.resize(out.size() - (next_out_ - *length) * ch);
  } else if (frames_in_ > 0) {
    cubic_frames(kept_.data(), ch, static_cast<std::int64_t>(kept_first_), static_cast<std::int64_t>(frames_in_) - 1,
                 ratio_, next_out_, *length, out);
  }
  next_out_ = *length;
  kept_.clear();
  return {};
}

}  // namespace kelvra::audio
