#include "audio/audio_processor.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/log.hpp"

namespace kelvra::audio {

namespace {

constexpr float kMinEnergy = 0.00000001F;
constexpr float kAcceptPeak = 0.15F;

float ms_of(std::uint64_t samples) { return static_cast<float>(samples) * 1000.0F / 16000.0F; }

// Without an early exit, and on the bits, so that the loop runs on whole vectors (a loop that
// folds float comparisons into a flag stays scalar in GCC). A sample is infinite
// or not a number when its exponent bits are all ones; adding one to the exponent then carries
// into the sign bit.
bool all_finite(std::span<const float> xs) {
  constexpr std::uint32_t exponent = 0x7f800000U, exponent_one = 0x00800000U, carry = 0x80000000U;
  std::uint32_t carries = 0;
  for (float x : xs) carries |= (std::bit_cast<std::uint32_t>(x) & exponent) + exponent_one;
  return (carries & carry) == 0;
}

using Lanes = float __attribute__((vector_size(8 * sizeof(float))));

// Σ x² of a chunk, for its level: on whole vectors, in no particular order (a level is a
// smoothed measure; the delay estimate's energies below keep the plain loop's order). Vectors
// of four, which every x86-64 processor holds in one register.
float chunk_sum_of_squares(std::span<const float> xs) {
  using Quad = float __attribute__((vector_size(4 * sizeof(float))));
  Quad a = {}, b = {}, c = {}, d = {};
  std::size_t i = 0;
  for (; i + 16 <= xs.size(); i += 16) {
    Quad u, v, w, z;
    std::memcpy(&u, xs.data() + i, sizeof u);
    std::memcpy(&v, xs.data() + i + 4, sizeof v);
    std::memcpy(&w, xs.data() + i + 8, sizeof w);
    std::memcpy(&z, xs.data() + i + 12, sizeof z);
    a += u * u;
    b += v * v;
    c += w * w;
    d += z * z;
  }
  a += b + c + d;
  float sum = a[0] + a[1] + a[2] + a[3];
  for (; i < xs.size(); ++i) sum += xs[i] * xs[i];
  return sum;
}

// Σ x² over each of two spans, each summed in order as a plain loop would; the two chains of
// additions run side by side, so that the one does not wait for the other.
std::pair<float, float> sums_of_squares(std::span<const float> a, std::span<const float> b) {
  float sa = 0.0F, sb = 0.0F;
  const std::size_t both = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < both; ++i) {
    sa += a[i] * a[i];
    sb += b[i] * b[i];
  }
  for (std::size_t i = both; i < a.size(); ++i) sa += a[i] * a[i];
  for (std::size_t i = both; i < b.size(); ++i) sb += b[i] * b[i];
  return {sa, sb};
}

// Appends the samples; the newest `limit` of them stay at the end (see newest()). Older ones
// are dropped only when the vector would pass twice the limit, so a call costs its own
// samples, not a move of the whole history.
void append_bounded(std::vector<float>& history, std::span<const float> xs, std::size_t limit) {
  if (xs.size() >= limit) {
    history.assign(xs.end() - static_cast<std::ptrdiff_t>(limit), xs.end());
    return;
  }
  if (history.size() + xs.size() > 2 * limit)
    history.erase(history.begin(), history.end() - static_cast<std::ptrdiff_t>(limit - xs.size()));
  history.insert(history.end(), xs.begin(), xs.end());
}

// The newest `limit` samples (all of them while there are fewer).
std::span<const float> newest(const std::vector<float>& history, std::size_t limit) {
  const std::size_t n = std::min(history.size(), limit);
  return std::span(history).last(n);
}

// sums[lag] = Σ mic[i]·sys[i + lag] over i < n, for every lag below lag_count; sys must hold
// n + lag_count − 1 samples. Each sum is taken in order of i, as a plain loop would, so the
// result does not depend on how the lags are grouped: 32 lags at a time share each load of a
// microphone sample (and, where the processor has them, run in 256-bit registers). Its clones
// never fuse a multiply with an add, which would change the sums.

// The AVX2 clone is picked by an ifunc resolver, which runs before ThreadSanitizer's runtime
// is set up and crashes a ThreadSanitizer build at start; that build keeps the default form.
#if defined(__SANITIZE_THREAD__)
#define KELVRA_CORRELATE_CLONES
#define KELVRA_TRANSFORM_CLONES
#else
#define KELVRA_CORRELATE_CLONES __attribute__((target_clones("avx2", "default")))
// The transform only locates the peak, within a margin, so it may fuse multiplies and adds.
#define KELVRA_TRANSFORM_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#endif

KELVRA_CORRELATE_CLONES void correlate_lags(const float* mic, const float* sys,
                                                                        std::size_t n, std::size_t lag_count,
                                                                        float* sums) {
  std::size_t lag = 0;
  for (; lag + 32 <= lag_count; lag += 32) {
    Lanes a0 = {}, a1 = {}, a2 = {}, a3 = {};
    const float* s = sys + lag;
    for (std::size_t i = 0; i < n; ++i) {
      const float m = mic[i];
      Lanes v0, v1, v2, v3;
      std::memcpy(&v0, s + i, sizeof v0);
      std::memcpy(&v1, s + i + 8, sizeof v1);
      std::memcpy(&v2, s + i + 16, sizeof v2);
      std::memcpy(&v3, s + i + 24, sizeof v3);
      a0 += m * v0;
      a1 += m * v1;
      a2 += m * v2;
      a3 += m * v3;
    }
    std::memcpy(sums + lag, &a0, sizeof a0);
    std::memcpy(sums + lag + 8, &a1, sizeof a1);
    std::memcpy(sums + lag + 16, &a2, sizeof a2);
    std::memcpy(sums + lag + 24, &a3, sizeof a3);
  }
  for (; lag + 8 <= lag_count; lag += 8) {
    Lanes a = {};
    const float* s = sys + lag;
    for (std::size_t i = 0; i < n; ++i) {
      Lanes v;
      std::memcpy(&v, s + i, sizeof v);
      a += mic[i] * v;
    }
    std::memcpy(sums + lag, &a, sizeof a);
  }
  for (; lag < lag_count; ++lag) {
    float a = 0.0F;
    for (std::size_t i = 0; i < n; ++i) a += mic[i] * sys[i + lag];
    sums[lag] = a;
  }
}

// A complex fast Fourier transform of kFftSize points on separate real and imaginary arrays
// (so that the butterflies of a stage run on whole vectors), for locating the correlation
// peak: its results are only used to choose which lags to sum exactly. Every point goes
// through the same butterflies, in the same order of stages, as in a plain stage-by-stage
// transform; the loops below only group the work (two stages per pass over the arrays; the
// three smallest stages and the separation of the two spectra in registers), so that the
// results are the plain transform's to the bit, however the work is grouped.
constexpr std::size_t kFftOrder = 13;
constexpr std::size_t kFftSize = std::size_t{1} << kFftOrder;
static_assert(AudioProcessor::kHistoryLength <= kFftSize, "the histories fit the transform without wrapping");
static_assert(AudioProcessor::kMaxLag < kFftSize / 4, "the lags come out of the first quarter of the last pass");

struct FftTables {
  // The twiddles of the stage of length 2h are at [h - 1, 2h - 1): exp(−2πik/2h) for k < h.
  std::vector<float> cos_table = std::vector<float>(kFftSize);
  std::vector<float> sin_table = std::vector<float>(kFftSize);
  // The forward transform leaves frequency reverse(p) at position p; partner[p] is the
  // position of the frequency −reverse(p). Within each range [2^m, 2^(m+1)) of positions the
  // partners mirror each other, partner[p] = 3·2^m − 1 − p, which lets the spectra be
  // separated on whole vectors, one of them read backwards.
  std::vector<std::uint16_t> partner = std::vector<std::uint16_t>(kFftSize);
  FftTables() {
    for (std::size_t h = 1; h < kFftSize; h *= 2) {
      for (std::size_t k = 0; k < h; ++k) {
        const double angle = -3.14159265358979323846 * static_cast<double>(k) / static_cast<double>(h);
        cos_table[h - 1 + k] = static_cast<float>(std::cos(angle));
        sin_table[h - 1 + k] = static_cast<float>(std::sin(angle));
      }
    }
    auto reverse = [](std::size_t i) {
      std::size_t r = 0;
      for (std::size_t b = 0; b < kFftOrder; ++b) r |= ((i >> b) & 1U) << (kFftOrder - 1 - b);
      return r;
    };
    for (std::size_t p = 0; p < kFftSize; ++p)
      partner[p] = static_cast<std::uint16_t>(reverse((kFftSize - reverse(p)) & (kFftSize - 1)));
  }
};

const FftTables& fft_tables() {
  static const FftTables t;
  return t;
}

// The butterflies, on vectors or on single floats; w is the twiddle.
// Decimation in frequency: a + b, (a − b)·w.
template <class V, class W>
[[gnu::always_inline]] inline void butterfly_dif(V& ar, V& ai, V& br, V& bi, const W& wr, const W& wi) {
  const V dr = ar - br, di = ai - bi;
  ar += br;
  ai += bi;
  br = dr * wr - di * wi;
  bi = dr * wi + di * wr;
}
// Decimation in time: a + b·w, a − b·w.
template <class V, class W>
[[gnu::always_inline]] inline void butterfly_dit(V& ar, V& ai, V& br, V& bi, const W& wr, const W& wi) {
  const V tr = br * wr - bi * wi;
  const V ti = br * wi + bi * wr;
  br = ar - tr;
  bi = ai - ti;
  ar += tr;
  ai += ti;
}

[[gnu::always_inline]] inline void load_lanes(Lanes& v, const float* p) { std::memcpy(&v, p, sizeof v); }
[[gnu::always_inline]] inline void store_lanes(float* p, const Lanes& v) { std::memcpy(p, &v, sizeof v); }

// x[at, at + 8), with zeros past n: the transform's input is the signal padded with zeros.
[[gnu::always_inline]] inline void load_padded(Lanes& v, const float* x, std::size_t n, std::size_t at) {
  if (at + 8 <= n) {
    load_lanes(v, x + at);
    return;
  }
  v = Lanes{};
  for (std::size_t j = 0; at + j < n; ++j) v[j] = x[at + j];
}

[[gnu::always_inline]] inline void reverse_lanes(Lanes& out, const Lanes& v) {
  using Index = std::int32_t __attribute__((vector_size(8 * sizeof(std::int32_t))));
  out = __builtin_shuffle(v, Index{7, 6, 5, 4, 3, 2, 1, 0});
}

// Eight groups of eight consecutive points, transposed so that v[j][g] is point j of group g:
// the three smallest stages, which work within a group, then run on whole vectors.
[[gnu::always_inline]] inline void transpose(Lanes (&v)[8]) {
  using Index = std::int32_t __attribute__((vector_size(8 * sizeof(std::int32_t))));
  const Index lo{0, 8, 1, 9, 4, 12, 5, 13}, hi{2, 10, 3, 11, 6, 14, 7, 15};
  const Index pair_lo{0, 1, 8, 9, 4, 5, 12, 13}, pair_hi{2, 3, 10, 11, 6, 7, 14, 15};
  const Index half_lo{0, 1, 2, 3, 8, 9, 10, 11}, half_hi{4, 5, 6, 7, 12, 13, 14, 15};
  Lanes t[8], s[8];
  for (std::size_t j = 0; j < 8; j += 2) {
    t[j] = __builtin_shuffle(v[j], v[j + 1], lo);
    t[j + 1] = __builtin_shuffle(v[j], v[j + 1], hi);
  }
  for (std::size_t j = 0; j < 8; j += 4) {
    s[j] = __builtin_shuffle(t[j], t[j + 2], pair_lo);
    s[j + 1] = __builtin_shuffle(t[j], t[j + 2], pair_hi);
    s[j + 2] = __builtin_shuffle(t[j + 1], t[j + 3], pair_lo);
    s[j + 3] = __builtin_shuffle(t[j + 1], t[j + 3], pair_hi);
  }
  for (std::size_t j = 0; j < 4; ++j) {
    v[j] = __builtin_shuffle(s[j], s[j + 4], half_lo);
    v[j + 4] = __builtin_shuffle(s[j], s[j + 4], half_hi);
  }
}

struct Octets {
  Lanes re[8], im[8];
};

// The 64 points from `at` on.
[[gnu::always_inline]] inline void load_octets(Octets& o, const float* re, const float* im, std::size_t at) {
  for (std::size_t g = 0; g < 8; ++g) {
    load_lanes(o.re[g], re + at + 8 * g);
    load_lanes(o.im[g], im + at + 8 * g);
  }
  transpose(o.re);
  transpose(o.im);
}

[[gnu::always_inline]] inline void store_octets(Octets& o, float* re, float* im, std::size_t at) {
  transpose(o.re);
  transpose(o.im);
  for (std::size_t g = 0; g < 8; ++g) {
    store_lanes(re + at + 8 * g, o.re[g]);
    store_lanes(im + at + 8 * g, o.im[g]);
  }
}

// The forward transform's last three stages (h = 4, 2, 1; the twiddles of the last two are 1
// and −i).
[[gnu::always_inline]] inline void forward_last_stages(Octets& o, const FftTables& t) {
  for (std::size_t k = 0; k < 4; ++k)
    butterfly_dif(o.re[k], o.im[k], o.re[k + 4], o.im[k + 4], t.cos_table[3 + k], t.sin_table[3 + k]);
  for (std::size_t s = 0; s < 8; s += 4) {
    const Lanes r0 = o.re[s], r1 = o.re[s + 1], r2 = o.re[s + 2], r3 = o.re[s + 3];
    const Lanes i0 = o.im[s], i1 = o.im[s + 1], i2 = o.im[s + 2], i3 = o.im[s + 3];
    // h = 2: (0, 2) with 1, (1, 3) with −i.
    const Lanes a0r = r0 + r2, a0i = i0 + i2, a2r = r0 - r2, a2i = i0 - i2;
    const Lanes a1r = r1 + r3, a1i = i1 + i3, a3r = i1 - i3, a3i = r3 - r1;
    // h = 1.
    o.re[s] = a0r + a1r;
    o.im[s] = a0i + a1i;
    o.re[s + 1] = a0r - a1r;
    o.im[s + 1] = a0i - a1i;
    o.re[s + 2] = a2r + a3r;
    o.im[s + 2] = a2i + a3i;
    o.re[s + 3] = a2r - a3r;
    o.im[s + 3] = a2i - a3i;
  }
}

// The inverse's first three stages (h = 1, 2, 4), by decimation in time.
[[gnu::always_inline]] inline void inverse_first_stages(Octets& o, const FftTables& t) {
  for (std::size_t s = 0; s < 8; s += 4) {
    const Lanes r0 = o.re[s], r1 = o.re[s + 1], r2 = o.re[s + 2], r3 = o.re[s + 3];
    const Lanes i0 = o.im[s], i1 = o.im[s + 1], i2 = o.im[s + 2], i3 = o.im[s + 3];
    // h = 1.
    const Lanes a0r = r0 + r1, a0i = i0 + i1, a1r = r0 - r1, a1i = i0 - i1;
    const Lanes a2r = r2 + r3, a2i = i2 + i3, a3r = r2 - r3, a3i = i2 - i3;
    // h = 2: (0, 2) with 1, (1, 3) with −i.
    o.re[s] = a0r + a2r;
    o.im[s] = a0i + a2i;
    o.re[s + 2] = a0r - a2r;
    o.im[s + 2] = a0i - a2i;
    o.re[s + 1] = a1r + a3i;
    o.im[s + 1] = a1i - a3r;
    o.re[s + 3] = a1r - a3i;
    o.im[s + 3] = a1i + a3r;
  }
  for (std::size_t k = 0; k < 4; ++k)
    butterfly_dit(o.re[k], o.im[k], o.re[k + 4], o.im[k + 4], t.cos_table[3 + k], t.sin_table[3 + k]);
}

// Z = M + iS holds the spectra M of mic and S of sys: M = (Z[k] + conj Z[−k]) / 2,
// S = (Z[k] − conj Z[−k]) / 2i. The spectrum of the correlation is conj(M)·S, stored
// conjugated so that a forward transform brings it back (times N); the correlation is real, so
// its spectrum at −k is the conjugate of that at k. z is the point of the lower position, y
// its partner's; the correlation's spectrum at the lower position is (cr, −ci), at the
// partner's (cr, ci).
template <class V>
[[gnu::always_inline]] inline void cross_spectrum(const V& zr, const V& zi, const V& yr, const V& yi, V& cr, V& ci) {
  const V mr = 0.5F * (zr + yr), mi = 0.5F * (zi - yi);
  const V sr = 0.5F * (zi + yi), si = 0.5F * (yr - zr);
  // conj(M)·S = (mr − i·mi)(sr + i·si).
  cr = mr * sr + mi * si;
  ci = mr * si - mi * sr;
}

// The 64 points of `low` have their partners in `high`, in reverse order (point j of group g
// pairs with point 7 − j of group 7 − g).
[[gnu::always_inline]] inline void cross_spectrum(Octets& low, Octets& high) {
  for (std::size_t j = 0; j < 8; ++j) {
    Lanes yr, yi, cr, ci;
    reverse_lanes(yr, high.re[7 - j]);
    reverse_lanes(yi, high.im[7 - j]);
    cross_spectrum(low.re[j], low.im[j], yr, yi, cr, ci);
    low.re[j] = cr;
    low.im[j] = -ci;
    reverse_lanes(high.re[7 - j], cr);
    reverse_lanes(high.im[7 - j], ci);
  }
}

// approx[lag] ≈ Σ mic[i]·sys[i + lag] over i < mic_n, for lag ≤ max_lag, by transform: mic and
// sys go in as one complex signal, their spectra are separated, and the product of the one's
// conjugate with the other is transformed back. re and im are kFftSize floats of room each.
KELVRA_TRANSFORM_CLONES void approximate_correlation(const float* mic, std::size_t mic_n, const float* sys,
                                                     std::size_t sys_n, std::size_t max_lag, float* __restrict re,
                                                     float* __restrict im, float* approx) {
  const FftTables& t = fft_tables();
  const float* const cosines = t.cos_table.data();
  const float* const sines = t.sin_table.data();
  constexpr std::size_t N = kFftSize;

  // The forward transform, by decimation in frequency (natural order in, bit-reversed order
  // out). Stages 4096 and 2048 take the signals straight from the histories.
  for (std::size_t k = 0; k < N / 4; k += 8) {
    Lanes r0, r1, r2, r3, i0, i1, i2, i3;
    load_padded(r0, mic, mic_n, k);
    load_padded(r1, mic, mic_n, k + N / 4);
    load_padded(r2, mic, mic_n, k + N / 2);
    load_padded(r3, mic, mic_n, k + 3 * N / 4);
    load_padded(i0, sys, sys_n, k);
    load_padded(i1, sys, sys_n, k + N / 4);
    load_padded(i2, sys, sys_n, k + N / 2);
    load_padded(i3, sys, sys_n, k + 3 * N / 4);
    Lanes w0r, w0i, w1r, w1i, w2r, w2i;
    load_lanes(w0r, cosines + N / 2 - 1 + k);
    load_lanes(w0i, sines + N / 2 - 1 + k);
    load_lanes(w1r, cosines + N / 2 - 1 + k + N / 4);
    load_lanes(w1i, sines + N / 2 - 1 + k + N / 4);
    load_lanes(w2r, cosines + N / 4 - 1 + k);
    load_lanes(w2i, sines + N / 4 - 1 + k);
    butterfly_dif(r0, i0, r2, i2, w0r, w0i);
    butterfly_dif(r1, i1, r3, i3, w1r, w1i);
    butterfly_dif(r0, i0, r1, i1, w2r, w2i);
    butterfly_dif(r2, i2, r3, i3, w2r, w2i);
    store_lanes(re + k, r0);
    store_lanes(re + k + N / 4, r1);
    store_lanes(re + k + N / 2, r2);
    store_lanes(re + k + 3 * N / 4, r3);
    store_lanes(im + k, i0);
    store_lanes(im + k + N / 4, i1);
    store_lanes(im + k + N / 2, i2);
    store_lanes(im + k + 3 * N / 4, i3);
  }
  // Stages h and h/2 per pass, down to 16 and 8.
  for (std::size_t h = N / 8; h >= 16; h /= 4) {
    const std::size_t q = h / 2;
    for (std::size_t start = 0; start < N; start += 2 * h) {
      for (std::size_t k = 0; k < q; k += 8) {
        float* const pr = re + start + k;
        float* const pi = im + start + k;
        Lanes r0, r1, r2, r3, i0, i1, i2, i3;
        load_lanes(r0, pr);
        load_lanes(r1, pr + q);
        load_lanes(r2, pr + h);
        load_lanes(r3, pr + h + q);
        load_lanes(i0, pi);
        load_lanes(i1, pi + q);
        load_lanes(i2, pi + h);
        load_lanes(i3, pi + h + q);
        Lanes w0r, w0i, w1r, w1i, w2r, w2i;
        load_lanes(w0r, cosines + h - 1 + k);
        load_lanes(w0i, sines + h - 1 + k);
        load_lanes(w1r, cosines + h - 1 + k + q);
        load_lanes(w1i, sines + h - 1 + k + q);
        load_lanes(w2r, cosines + q - 1 + k);
        load_lanes(w2i, sines + q - 1 + k);
        butterfly_dif(r0, i0, r2, i2, w0r, w0i);
        butterfly_dif(r1, i1, r3, i3, w1r, w1i);
        butterfly_dif(r0, i0, r1, i1, w2r, w2i);
        butterfly_dif(r2, i2, r3, i3, w2r, w2i);
        store_lanes(pr, r0);
        store_lanes(pr + q, r1);
        store_lanes(pr + h, r2);
        store_lanes(pr + h + q, r3);
        store_lanes(pi, i0);
        store_lanes(pi + q, i1);
        store_lanes(pi + h, i2);
        store_lanes(pi + h + q, i3);
      }
    }
  }

  // The last three forward stages, the separation of the spectra and the inverse's first three
  // stages, 64 points and their 64 partners at a time. In block b of 64 points, with 2^m ≤ b <
  // 2^(m+1), the partners lie in block 3·2^m − 1 − b in reverse order; blocks 0 and 1 hold
  // their own partners, and go through memory and a plain loop.
  {
    Octets o;
    for (std::size_t at = 0; at < 128; at += 64) {
      load_octets(o, re, im, at);
      forward_last_stages(o, t);
      store_octets(o, re, im, at);
    }
    for (std::size_t p = 0; p < 128; ++p) {
      const std::size_t q = t.partner[p];
      if (q < p) continue;  // done with its partner
      float cr, ci;
      cross_spectrum(re[p], im[p], re[q], im[q], cr, ci);
      re[p] = cr;
      im[p] = -ci;
      re[q] = cr;
      im[q] = ci;
      if (q == p) im[p] = 0.0F;
    }
    for (std::size_t at = 0; at < 128; at += 64) {
      load_octets(o, re, im, at);
      inverse_first_stages(o, t);
      store_octets(o, re, im, at);
    }
  }
  for (std::size_t m = 1; (std::size_t{2} << m) <= N / 64; ++m) {
    for (std::size_t b = std::size_t{1} << m; b < (std::size_t{3} << (m - 1)); ++b) {
      const std::size_t mirror = (std::size_t{3} << m) - 1 - b;
      Octets low, high;
      load_octets(low, re, im, 64 * b);
      load_octets(high, re, im, 64 * mirror);
      forward_last_stages(low, t);
      forward_last_stages(high, t);
      cross_spectrum(low, high);
      inverse_first_stages(low, t);
      inverse_first_stages(high, t);
      store_octets(low, re, im, 64 * b);
      store_octets(high, re, im, 64 * mirror);
    }
  }

  // The rest of the inverse, by decimation in time (bit-reversed order in, natural order
  // out): stages h and 2h per pass, from 8 and 16 up to 512 and 1024.
  for (std::size_t h = 8; 4 * h < N; h *= 4) {
    for (std::size_t start = 0; start < N; start += 4 * h) {
      for (std::size_t k = 0; k < h; k += 8) {
        float* const pr = re + start + k;
        float* const pi = im + start + k;
        Lanes r0, r1, r2, r3, i0, i1, i2, i3;
        load_lanes(r0, pr);
        load_lanes(r1, pr + h);
        load_lanes(r2, pr + 2 * h);
        load_lanes(r3, pr + 3 * h);
        load_lanes(i0, pi);
        load_lanes(i1, pi + h);
        load_lanes(i2, pi + 2 * h);
        load_lanes(i3, pi + 3 * h);
        Lanes w0r, w0i, w1r, w1i, w2r, w2i;
        load_lanes(w0r, cosines + h - 1 + k);
        load_lanes(w0i, sines + h - 1 + k);
        load_lanes(w1r, cosines + 2 * h - 1 + k);
        load_lanes(w1i, sines + 2 * h - 1 + k);
        load_lanes(w2r, cosines + 2 * h - 1 + k + h);
        load_lanes(w2i, sines + 2 * h - 1 + k + h);
        butterfly_dit(r0, i0, r1, i1, w0r, w0i);
        butterfly_dit(r2, i2, r3, i3, w0r, w0i);
        butterfly_dit(r0, i0, r2, i2, w1r, w1i);
        butterfly_dit(r1, i1, r3, i3, w2r, w2i);
        store_lanes(pr, r0);
        store_lanes(pr + h, r1);
        store_lanes(pr + 2 * h, r2);
        store_lanes(pr + 3 * h, r3);
        store_lanes(pi, i0);
        store_lanes(pi + h, i1);
        store_lanes(pi + 2 * h, i2);
        store_lanes(pi + 3 * h, i3);
      }
    }
  }
  // Stages 2048 and 4096, only as far as the real parts of the lags asked for.
  const float scale = 1.0F / static_cast<float>(N);
  for (std::size_t k = 0; k <= max_lag; k += 8) {
    Lanes r0, r1, r2, r3, i0, i1, i2, i3;
    load_lanes(r0, re + k);
    load_lanes(r1, re + k + N / 4);
    load_lanes(r2, re + k + N / 2);
    load_lanes(r3, re + k + 3 * N / 4);
    load_lanes(i0, im + k);
    load_lanes(i1, im + k + N / 4);
    load_lanes(i2, im + k + N / 2);
    load_lanes(i3, im + k + 3 * N / 4);
    Lanes w0r, w0i, w1r, w1i;
    load_lanes(w0r, cosines + N / 4 - 1 + k);
    load_lanes(w0i, sines + N / 4 - 1 + k);
    load_lanes(w1r, cosines + N / 2 - 1 + k);
    load_lanes(w1i, sines + N / 2 - 1 + k);
    butterfly_dit(r0, i0, r1, i1, w0r, w0i);
    butterfly_dit(r2, i2, r3, i3, w0r, w0i);
    butterfly_dit(r0, i0, r2, i2, w1r, w1i);
    const Lanes out = r0 * scale;
    const std::size_t count = std::min<std::size_t>(8, max_lag + 1 - k);
    std::memcpy(approx + k, &out, count * sizeof(float));
  }
}

}  // namespace

FrameQueue::FrameQueue() : storage_(kStorage) {}

void FrameQueue::push(std::span<const float> samples) {
  constexpr std::size_t mask = kStorage - 1;
  // Of a push longer than the queue only the newest kCapacity samples would survive.
  if (samples.size() >= kCapacity) {
    samples = samples.last(kCapacity);
    head_ = 0;
    size_ = 0;
  }
  // A full queue drops its oldest samples to make room.
  if (const std::size_t over = size_ + samples.size(); over > kCapacity) {
    head_ = (head_ + (over - kCapacity)) & mask;
    size_ = kCapacity - samples.size();
  }
  const std::size_t at = (head_ + size_) & mask;
  const std::size_t first = std::min(samples.size(), kStorage - at);
  std::copy_n(samples.begin(), first, storage_.begin() + static_cast<std::ptrdiff_t>(at));
  std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(first), samples.size() - first, storage_.begin());
  size_ += samples.size();
}

void FrameQueue::pop(std::span<float> out) {
  constexpr std::size_t mask = kStorage - 1;
  const std::size_t first = std::min(out.size(), kStorage - head_);
  std::copy_n(storage_.begin() + static_cast<std::ptrdiff_t>(head_), first, out.begin());
  std::copy_n(storage_.begin(), out.size() - first, out.begin() + static_cast<std::ptrdiff_t>(first));
  head_ = (head_ + out.size()) & mask;
  size_ -= out.size();
  // An emptied queue starts again at the front, so that a steady stream of whole frames goes
  // through the same few cache lines instead of through the whole storage.
  if (size_ == 0) head_ = 0;
}

AudioProcessor::AudioProcessor(std::unique_ptr<EchoCancellerEngine> engine, std::uint32_t manual_delay_ms)
    : engine_(std::move(engine)), manual_delay_ms_(manual_delay_ms) {
  mic_history_.reserve(2 * kHistoryLength);
  sys_history_.reserve(2 * kHistoryLength);
  fft_re_.resize(kFftSize);
  fft_im_.resize(kFftSize);
}

core::Result<AudioProcessor> AudioProcessor::create(std::uint32_t sample_rate, std::uint32_t manual_delay_ms,
                                                    const AecSettings& settings,
                                                    const std::optional<AecCachedStats>& cached) {
  if (sample_rate != kSampleRate)
    return core::fail(
        core::AppError::audio(fmt::format("WebRTC AEC requires 16000 Hz sample rate. Got {}", sample_rate)));
  auto engine = make_webrtc_engine(settings);
  if (!engine) return core::fail(std::move(engine.error()));
  return create_with_engine(sample_rate, manual_delay_ms, cached, std::move(*engine));
}

core::Result<AudioProcessor> AudioProcessor::create_with_engine(std::uint32_t sample_rate,
                                                                std::uint32_t manual_delay_ms,
                                                                const std::optional<AecCachedStats>& cached,
                                                                std::unique_ptr<EchoCancellerEngine> engine) {
  if (sample_rate != kSampleRate)
    return core::fail(
        core::AppError::audio(fmt::format("WebRTC AEC requires 16000 Hz sample rate. Got {}", sample_rate)));
  if (manual_delay_ms > kMaxManualDelayMs)
    return core::fail(core::AppError::audio(
        fmt::format("Manual AEC delay {} ms is out of range (at most {} ms)", manual_delay_ms, kMaxManualDelayMs)));
  if (!engine) return core::fail(core::AppError::audio("no echo-canceller engine"));

  AudioProcessor p(std::move(engine), manual_delay_ms);
  p.sample_rate_ = sample_rate;
  if (manual_delay_ms > 0) {
    p.delay_ = std::uint64_t{manual_delay_ms} * sample_rate / 1000;
    p.delay_initialized_ = true;
    core::log_info(kAudioProcessingTarget, "[AudioProcessor] Using manual delay override: {}ms ({} samples)",
                   manual_delay_ms, p.delay_);
  } else if (!cached) {
    core::log_info(kAudioProcessingTarget,
                   "[AudioProcessor] Auto-delay estimation enabled (cross-correlation), no cached stats");
  } else if (cached->initialized && cached->correlation_peak > kAcceptPeak) {
    p.delay_ = cached->delay_samples;
    p.delay_initialized_ = true;
    p.corr_peak_ = cached->correlation_peak;
    core::log_info(kAudioProcessingTarget, "[AEC] Seeding from cached stats: delay={}samples ({:.1f}ms), corr={:.3f}",
                   p.delay_, ms_of(p.delay_), p.corr_peak_);
  } else {
    core::log_info(kAudioProcessingTarget,
                   "[AudioProcessor] Cached stats present but not converged (initialized={}, corr={:.3f}), starting fresh",
                   cached->initialized, cached->correlation_peak);
  }
  return p;
}

core::Result<std::vector<float>> AudioProcessor::process(std::span<const float> mic, std::span<const float> sys) {
  if (!all_finite(mic))
    return core::fail(core::AppError::audio("AEC input refused: the microphone chunk holds a sample that is not finite"));
  if (!all_finite(sys))
    return core::fail(core::AppError::audio("AEC input refused: the system-audio chunk holds a sample that is not finite"));
  update_levels(mic, sys);
  if (manual_delay_ms_ == 0) estimate_delay(mic, sys);
  const std::span<const float> released = run_delay_line(mic);
  if (!sys.empty()) render(sys);
  if (released.empty()) return std::vector<float>{};
  return capture(released);
}

void AudioProcessor::update_levels(std::span<const float> mic, std::span<const float> sys) {
  auto smooth = [](float previous, float squares, std::size_t n) {
    const float rms = std::sqrt(squares / static_cast<float>(n));
    return kSmoothing * rms + (1.0F - kSmoothing) * previous;
  };
  if (!mic.empty()) mic_rms_ = smooth(mic_rms_, chunk_sum_of_squares(mic), mic.size());
  if (!sys.empty()) sys_rms_ = smooth(sys_rms_, chunk_sum_of_squares(sys), sys.size());
  if (sys_rms_ > 0.000001F && mic_rms_ > 0.000001F) gain_ = std::clamp(mic_rms_ / sys_rms_, 0.1F, 20.0F);
}

void AudioProcessor::estimate_delay(std::span<const float> mic, std::span<const float> sys) {
  append_bounded(mic_history_, mic, kHistoryLength);
  append_bounded(sys_history_, sys, kHistoryLength);
  samples_since_estimate_ += std::max(mic.size(), sys.size());
  if (samples_since_estimate_ < kEstimationPeriod) return;
  samples_since_estimate_ = 0;

  const std::span<const float> mic_history = newest(mic_history_, kHistoryLength);
  const std::span<const float> sys_history = newest(sys_history_, kHistoryLength);
  const std::size_t end = std::min(mic_history.size(), sys_history.size());
  constexpr std::size_t L = kMaxLag;
  if (end < 2 * L) return;
  const std::size_t n = end - L;
  if (n < kFrameSize) return;
  const auto [v, w] = sums_of_squares(mic_history.first(n), sys_history.first(end));
  if (v < kMinEnergy || w < kMinEnergy) return;
  const float norm = std::sqrt(v * w);

  // The peak is found by transform, and only the lags that can hold it are summed in order,
  // as a plain loop would (the result is that of summing every lag so, at a tenth of the
  // work). A lag whose in-order sum beats the transform's best lag lies within
  // 2·(n·ε + transform error)·norm of it; the margin is several times that.
  std::array<float, L + 1> sums;
  approximate_correlation(mic_history.data(), n, sys_history.data(), end, L, fft_re_.data(), fft_im_.data(), sums.data());
  const float top = *std::max_element(sums.begin(), sums.end());
  const float margin = (4.0F * static_cast<float>(n) * std::numeric_limits<float>::epsilon() + 0.004F) * norm;
  std::size_t candidates = 0;
  for (float c : sums) candidates += c >= top - margin;
  if (!(std::isfinite(top)) || candidates > kMaxLag / 8) {
    correlate_lags(mic_history.data(), sys_history.data(), n, L + 1, sums.data());
  } else {
    // A run of candidates is summed as one block of 8 neighbouring lags, or of a multiple of
    // 32: a block's sums run side by side, so that it costs about what a single lag summed
    // alone costs (a sum in order is a chain of additions, each waiting for the last). The lags of a
    // block beyond its run get their in-order sums too, which cannot change the best (the
    // best is a candidate) nor a tie (a lag that ties with it is a candidate as well).
    for (std::size_t lag = 0; lag <= L;) {
      if (!(sums[lag] >= top - margin)) {
        sums[lag++] = -std::numeric_limits<float>::infinity();
        continue;
      }
      std::size_t run = lag + 1;
      while (run <= L && sums[run] >= top - margin) ++run;
      const std::size_t block = run - lag <= 8 ? 8 : (run - lag + 31) / 32 * 32;
      const std::size_t from = std::min(lag, L + 1 - block);  // a block past the last lag starts lower
      correlate_lags(mic_history.data(), sys_history.data() + from, n, block, sums.data() + from);
      lag = from + block;  // past the run: a block covers it and, moved down, ends at the last lag
    }
  }
  float best = -std::numeric_limits<float>::infinity();
  std::size_t best_lag = 0;
  for (std::size_t lag = 0; lag <= L; ++lag) {
    const float c = sums[lag] / norm;
    if (c > best) {  // ties keep the smaller lag
      best = c;
      best_lag = lag;
    }
  }

  corr_peak_ = best;
  if (!(best > kAcceptPeak)) return;
  if (delay_initialized_) {
    const float mixed = static_cast<float>(best_lag) * 0.3F + static_cast<float>(delay_) * 0.7F;
    const auto updated = static_cast<std::uint64_t>(std::round(mixed));
    if (updated != delay_)
      core::log_info(kAudioProcessingTarget, "[AEC] Delay updated: {:.1f}ms \u2192 {:.1f}ms (raw: {:.1f}ms, corr: {:.3f})",
                     ms_of(delay_), ms_of(updated), ms_of(best_lag), best);
    delay_ = updated;
  } else {
    delay_ = best_lag;
    delay_initialized_ = true;
    core::log_info(kAudioProcessingTarget, "[AEC] Initial delay estimate: {} samples ({:.1f}ms), correlation: {:.3f}",
                   delay_, ms_of(delay_), best);
  }
}

// The line holds exactly `delay` samples between calls and passes on as many as come in, so
// that the microphone stream keeps its length and stays aligned with the system audio. A line
// that holds fewer (at the start, or after the delay was raised) is topped up with zeros at
// its outgoing end; one that holds more (the delay was lowered) drops its oldest surplus.
std::span<const float> AudioProcessor::run_delay_line(std::span<const float> mic) {
  // The line is delay_line_ from line_head_ on. What the last call released is no longer
  // needed here; once it takes up most of the vector it is dropped, so that a call moves only
  // its own samples.
  if (line_head_ > 0 && line_head_ >= delay_line_.size() / 2) {
    delay_line_.erase(delay_line_.begin(), delay_line_.begin() + static_cast<std::ptrdiff_t>(line_head_));
    line_head_ = 0;
  }
  const std::size_t held = delay_line_.size() - line_head_;
  if (delay_ == 0 && held == 0) return mic;
  const auto delay = static_cast<std::size_t>(delay_);
  if (held < delay) {
    const std::size_t missing = delay - held;
    if (line_head_ >= missing) {
      line_head_ -= missing;
      std::fill_n(delay_line_.begin() + static_cast<std::ptrdiff_t>(line_head_), missing, 0.0F);
    } else {
      delay_line_.insert(delay_line_.begin() + static_cast<std::ptrdiff_t>(line_head_), missing, 0.0F);
    }
  } else if (held > delay) {
    line_head_ += held - delay;
  }
  delay_line_.insert(delay_line_.end(), mic.begin(), mic.end());
  const std::span<const float> released(delay_line_.data() + line_head_, mic.size());
  line_head_ += mic.size();
  return released;
}

// Long chunks go into the queue in pieces that fit, each drained into frames before the next
// goes in, so that no sample is dropped while frames can still be made.
void AudioProcessor::render(std::span<const float> sys) {
  std::array<float, kFrameSize> frame{};
  std::size_t off = 0;
  while (off < sys.size()) {
    const std::size_t take = std::min(render_queue_.room(), sys.size() - off);
    render_queue_.push(sys.subspan(off, take));
    off += take;
    while (render_queue_.size() >= kFrameSize) {
      render_queue_.pop(frame);
      if (auto r = engine_->render(frame); !r)
        core::log_error(kAudioProcessingTarget, "AEC Render Error: {}", r.error().display());
    }
  }
}

core::Result<std::vector<float>> AudioProcessor::capture(std::span<const float> released) {
  std::vector<float> out;
  out.reserve((capture_queue_.size() + released.size()) / kFrameSize * kFrameSize);
  std::array<float, kFrameSize> frame{};
  std::size_t off = 0;
  while (off < released.size()) {
    const std::size_t take = std::min(capture_queue_.room(), released.size() - off);
    capture_queue_.push(released.subspan(off, take));
    off += take;
    while (capture_queue_.size() >= kFrameSize) {
      capture_queue_.pop(frame);
      if (auto r = engine_->capture(frame); !r) {
        // What has not been queued yet waits in the queue with the rest.
        capture_queue_.push(released.subspan(off));
        return core::fail(std::move(r.error()));
      }
      out.insert(out.end(), frame.begin(), frame.end());
    }
  }
  return out;
}

std::optional<AecCachedStats> AudioProcessor::cached_stats() const {
  if (!delay_initialized_) {
    core::log_info(kAudioProcessingTarget, "[AEC] Not caching stats: delay never initialized");
    return std::nullopt;
  }
  core::log_info(kAudioProcessingTarget, "[AEC] Saving cached stats: delay={}samples ({:.1f}ms), corr={:.3f}", delay_,
                 ms_of(delay_), corr_peak_);
  return AecCachedStats{delay_, corr_peak_, true};
}

}  // namespace kelvra::audio
