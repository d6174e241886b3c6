// The model's log-mel features. Built without contraction into fused multiply-adds, so the
// same samples give the same features on every build.

#include <array>
#include <cmath>
#include <numbers>

#include "diarization/sortformer.hpp"

namespace kelvra::diarization {

namespace {

constexpr float kPreEmphasis = 0.97F;
constexpr float kTwoPi32 = 6.2831855F;  // 2π as the 32-bit constant
constexpr std::size_t kWindowLength = 400;
constexpr std::size_t kWindowOffset = (kFftSize - kWindowLength) / 2;  // 56
constexpr float kLogGuard = 5.9604645e-8F;                             // 2^-24

// The Slaney mel scale's constants, as computed in double precision.
constexpr double kLinearSlope = 66.66666666666667;
constexpr double kBreakMel = 14.999999999999998;
constexpr double kLogStep = 0.06875177742094912;
constexpr double kMelOf8000 = 45.245640471924965;

// Linear up to about 1000 Hz and exponential above. The two pieces meet because 66.67 × 15 = 1000,
// and kMelOf8000 lands on 8000 Hz since the exponent there is ln 8.
double mel_to_hz(double m) {
  if (m < kBreakMel) return kLinearSlope * m;
  return 1000.0 * std::exp(kLogStep * (m - kBreakMel));
}

// Lookup values shared by fft512 and compute_features_into. The zero-initialised frame_window
// matters: only entries 56 to 455 are filled, so the rest of a frame is multiplied by zero.
struct FftTables {
  std::array<float, kFftSize> cos_table{};
  std::array<float, kFftSize> sin_table{};  // of −2πk/512
  std::array<std::uint16_t, kFftSize> bit_reverse{};
  std::array<float, kFftSize> frame_window{};
  FftTables() {
    for (std::size_t k = 0; k < kFftSize; ++k) {
      const double angle = -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(kFftSize);
      cos_table[k] = static_cast<float>(std::cos(angle));
      sin_table[k] = static_cast<float>(std::sin(angle));
      std::uint16_t r = 0;
      for (std::size_t b = 0; b < 9; ++b) {
        // Bit b moves to bit 8 − b, nine bits being enough for 512 positions: k = 1 gives 256, k =
        // 3 gives 384.
        if (k & (std::size_t{1} << b)) r = static_cast<std::uint16_t>(r | (1U << (8 - b)));
      }
      bit_reverse[k] = r;
    }
    // The periodic Hann window of 400 samples, in the middle of the 512-sample frame.
    for (std::size_t n = 0; n < kWindowLength; ++n) {
      // Dividing by 400, not 399, makes the window periodic: it is 0 at n = 0, peaks at 1 at n =
      // 200 and does not return to 0 at n = 399.
      const float angle = kTwoPi32 * static_cast<float>(n) / static_cast<float>(kWindowLength);
      frame_window[kWindowOffset + n] = 0.5F - 0.5F * std::cos(angle);
    }
  }
};

const FftTables& tables() {
  // Built once on first use, even when several threads arrive together, and only read afterwards.
  static const FftTables t;
  return t;
}

}  // namespace

std::vector<float> build_mel_filterbank() {
  std::array<double, kFftBins> freqs{};
  for (std::size_t j = 0; j + 1 < kFftBins; ++j) {
    freqs[j] = static_cast<double>(j) * 16000.0 * (1.0 / 512.0);
  }
  freqs[kFftBins - 1] = 8000.0;
  constexpr std::size_t kEdges = kMelBands + 2;
  std::array<double, kEdges> hz{};
  for (std::size_t i = 0; i < kEdges; ++i) {
    // The edges are evenly spaced in mel, not in Hz. Band k rises from edge k to k + 1 and falls
    // to k + 2, so the bands need two edges more than their number.
    const double m = 0.0 + static_cast<double>(i) * (kMelOf8000 - 0.0) / static_cast<double>(kEdges - 1);
    hz[i] = mel_to_hz(m);
  }
  std::array<double, kEdges - 1> spacing{};
  for (std::size_t i = 0; i + 1 < kEdges; ++i) spacing[i] = hz[i + 1] - hz[i];

  std::vector<float> fb(kMelBands * kFftBins, 0.0F);
  for (std::size_t k = 0; k < kMelBands; ++k) {
    // Scales each triangle to unit area over Hz, so the wide high bands don't outweigh the narrow
    // low ones.
    const float norm = static_cast<float>(2.0 / (hz[k + 2] - hz[k]));
    for (std::size_t j = 0; j < kFftBins; ++j) {
      const double lower = (freqs[j] - hz[k]) / spacing[k];
      const double upper = (hz[k + 2] - freqs[j]) / spacing[k + 1];
      // The lower of the two ramps, cut off at zero. With edges 100, 200 and 400 Hz, a bin at 300
      // Hz has ramps 2 and 0.5, so w is 0.5.
      const float w = static_cast<float>(std::max(0.0, std::min(lower, upper)));
      fb[k * kFftBins + j] = w * norm;
    }
  }
  return fb;
}

MelFilterbank::MelFilterbank() : weights(build_mel_filterbank()), spans(kMelBands) {
  for (std::size_t k = 0; k < kMelBands; ++k) {
    std::size_t first = kFftBins;
    std::size_t last = 0;
    for (std::size_t j = 0; j < kFftBins; ++j) {
      if (weights[k * kFftBins + j] != 0.0F) {
        first = std::min(first, j);
        last = j + 1;
      }
    }
    // Spans are half-open: nonzero weights at bins 3 to 5 give {3, 6}. A band with no nonzero
    // weight gets an empty span, so its sum stays 0.
    spans[k] = first < last ? std::pair{first, last} : std::pair{std::size_t{0}, std::size_t{0}};
  }
}

// In-place, unscaled forward transform. x must hold 1024 floats: 512 complex values as real and
// imaginary pairs.
void fft512(float* x) {
  const FftTables& t = tables();
  for (std::size_t i = 0; i < kFftSize; ++i) {
    const std::size_t r = t.bit_reverse[i];
    // Swaps each pair once; without this test the visit to the partner index would undo the swap.
    if (r > i) {
      std::swap(x[2 * i], x[2 * r]);
      std::swap(x[2 * i + 1], x[2 * r + 1]);
    }
  }
  for (std::size_t len = 2; len <= kFftSize; len <<= 1) {
    const std::size_t half = len / 2;
    // A stage of length len needs the angles −2πk/len, which are every step-th table entry: for
    // len 8 the step is 64.
    const std::size_t step = kFftSize / len;
    for (std::size_t start = 0; start < kFftSize; start += len) {
      for (std::size_t k = 0; k < half; ++k) {
        const float wr = t.cos_table[k * step];
        const float wi = t.sin_table[k * step];
        float* a = x + 2 * (start + k);
        float* b = x + 2 * (start + k + half);
        const float br = b[0] * wr - b[1] * wi;
        const float bi = b[0] * wi + b[1] * wr;
        // b is written first because both results need the old a; br and bi already hold what is
        // needed of the old b.
        b[0] = a[0] - br;
        b[1] = a[1] - bi;
        a[0] = a[0] + br;
        a[1] = a[1] + bi;
      }
    }
  }
}

FrameMatrix compute_features(std::span<const float> samples, const MelFilterbank& filterbank) {
  FrameMatrix out;
  compute_features_into(samples, filterbank, out);
  return out;
}

// Replaces whatever out held. 1600 samples give 1600 / 160 + 1 = 11 rows, and an empty input still
// gives one row, computed from zeros.
void compute_features_into(std::span<const float> samples, const MelFilterbank& filterbank, FrameMatrix& out) {
  const FftTables& t = tables();
  const std::size_t length = samples.size();
  const std::size_t frames = length / kHop + 1;

  // Pre-emphasis restarts with every block: its first sample passes unchanged. The buffer is
  // kept for the thread's next block (a fresh one costs more in page faults than the work).
  thread_local std::vector<float> y;
  y.resize(length);
  if (length > 0) y[0] = samples[0];
  for (std::size_t i = 1; i < length; ++i) y[i] = samples[i] + (-kPreEmphasis * samples[i - 1]);

  // Every element is written below: a reused buffer is not cleared first.
  out.rows = frames;
  out.cols = kMelBands;
  out.data.resize(frames * kMelBands);
  std::array<float, 2 * kFftSize> buffer{};
  std::array<float, kFftBins> power{};
  for (std::size_t f = 0; f < frames; ++f) {
    // The frame starts at 160 f in the signal padded with 256 zeros on each side.
    const std::ptrdiff_t origin = static_cast<std::ptrdiff_t>(f * kHop) - static_cast<std::ptrdiff_t>(kFftSize / 2);
    for (std::size_t p = 0; p < kFftSize; ++p) {
      // Signed, because early frames begin before the signal: frame 0 has origin −256, which puts
      // sample 0 at p = 256, the window's peak.
      const std::ptrdiff_t i = origin + static_cast<std::ptrdiff_t>(p);
      const float v = (i >= 0 && i < static_cast<std::ptrdiff_t>(length)) ? y[static_cast<std::size_t>(i)] : 0.0F;
      buffer[2 * p] = v * t.frame_window[p];
      // Must be cleared for every frame, as fft512 left the previous spectrum in the buffer.
      buffer[2 * p + 1] = 0.0F;
    }
    fft512(buffer.data());
    for (std::size_t j = 0; j < kFftBins; ++j) {
      const float magnitude = std::hypot(buffer[2 * j], buffer[2 * j + 1]);
      power[j] = magnitude * magnitude;
    }
    float* row = out.row(f);
    for (std::size_t k = 0; k < kMelBands; ++k) {
      const float* w = filterbank.weights.data() + k * kFftBins;
      float e = 0.0F;
      for (std::size_t j = filterbank.spans[k].first; j < filterbank.spans[k].second; ++j) e += w[j] * power[j];
      // The guard keeps the logarithm finite: a band without energy gives ln(2^-24), about −16.64.
      row[k] = std::log(e + kLogGuard);
    }
  }
}

}  // namespace kelvra::diarization
