#include "diarization/sortformer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <complex>
#include <numbers>
#include <random>

namespace kelvra::diarization {
namespace {

using onnx_runtime::Session;
using onnx_runtime::Tensor;

// ---- Features ----------------------------------------------------------------------------

TEST(MelFilterbank, MatchesTheSlaneyGoldens) {
  const MelFilterbank fb;
  const auto w = [&](std::size_t k, std::size_t j) { return fb.weights[k * kFftBins + j]; };
  for (std::size_t j = 0; j < kFftBins; ++j) {
    if (j == 1) {
      EXPECT_FLOAT_EQ(w(0, j), 0.028377542F);
    } else {
      EXPECT_EQ(w(0, j), 0.0F) << "band 0, bin " << j;
    }
    EXPECT_EQ(w(127, j) != 0.0F, j >= 244 && j <= 255) << "band 127, bin " << j;
  }
  for (std::size_t k = 0; k < kMelBands; ++k) {
    EXPECT_EQ(w(k, 256), 0.0F) << "8000 Hz in band " << k;
    EXPECT_LT(fb.spans[k].first, fb.spans[k].second) << "band " << k << " is empty";
  }
}

TEST(Features, FrameCountsAndTheFloorOfSilence) {
  const MelFilterbank fb;
  struct Case {
    std::size_t samples, frames;
  } cases[] = {{0, 1}, {159, 1}, {160, 2}, {158720, 993}, {160000, 1001}};
  for (const auto& c : cases) {
    const auto f = compute_features(std::vector<float>(c.samples, 0.0F), fb);
    EXPECT_EQ(f.rows, c.frames) << c.samples;
    EXPECT_EQ(f.cols, kMelBands);
    for (float v : f.data) ASSERT_FLOAT_EQ(v, -16.635532F) << c.samples;
  }
}

TEST(Features, AnImpulseAtTheBlockStartHasAFlatSpectrumThroughTheFilterbank) {
  // The first sample passes the pre-emphasis unchanged and sits at the window's peak (1.0):
  // its power is 1 in every bin, so each band's energy is the sum of its weights.
  const MelFilterbank fb;
  const auto f = compute_features(std::vector<float>{0.5F}, fb);
  ASSERT_EQ(f.rows, 1u);
  for (std::size_t k = 0; k < kMelBands; ++k) {
    float sum = 0;
    for (std::size_t j = 0; j < kFftBins; ++j) sum += fb.weights[k * kFftBins + j] * 0.25F;
    EXPECT_NEAR(f.at(0, k), std::log(sum + 5.9604645e-8F), 1e-4F) << k;
  }
}

TEST(Features, TheTransformIsTheDiscreteFourierTransform) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> d(-1, 1);
  std::vector<float> x(2 * kFftSize);
  for (auto& v : x) v = d(rng);
  std::vector<float> y = x;
  fft512(y.data());
  for (std::size_t k : {0u, 1u, 37u, 256u, 511u}) {
    std::complex<double> sum = 0;
    for (std::size_t n = 0; n < kFftSize; ++n) {
      const double a = -2.0 * std::numbers::pi * static_cast<double>(k * n) / 512.0;
      sum += std::complex<double>(x[2 * n], x[2 * n + 1]) * std::complex<double>(std::cos(a), std::sin(a));
    }
    EXPECT_NEAR(y[2 * k], sum.real(), 1e-3) << k;
    EXPECT_NEAR(y[2 * k + 1], sum.imag(), 1e-3) << k;
  }
}

// ---- Streaming update over a scripted session ---------------------------------------------

// Answers like a model that keeps the contract: activities of every cache, FIFO and block
// frame, and embeddings of the block's frames. Frame f of the stream (counted across blocks)
// has the embedding with f + 1 in element f % 2 and the activities `activity(f)`; a cache
// or FIFO frame is recognised by its embedding (a silence row has none: zero activities).
class ScriptedSession final : public Session {
 public:
  struct Seen {
    std::int64_t t = 0, n = 0, m = 0;
    std::vector<std::int64_t> spkcache_shape, fifo_shape;
  };
  std::vector<Seen>* seen = nullptr;
  bool fail = false;
  std::size_t block_frames_given = SIZE_MAX;  // fewer block frames than asked
  std::function<std::array<float, 4>(std::size_t frame)> activity = [](std::size_t) {
    return std::array<float, 4>{0.9F, 0.0F, 0.0F, 0.0F};
  };
  std::size_t frames_so_far = 0;

  core::Result<std::vector<std::vector<float>>> run(const std::vector<std::pair<std::string, Tensor>>&,
                                                    const std::vector<std::string>&) override {
    return core::fail(core::AppError::other("unused"));
  }
  core::Result<std::vector<std::string>> input_names() override { return std::vector<std::string>{}; }
  core::Result<std::vector<std::string>> output_names() override { return std::vector<std::string>{}; }

  core::Result<std::vector<Tensor>> run_tensors(const std::vector<std::pair<std::string, Tensor>>& inputs,
                                                const std::vector<std::string>& outputs) override {
    if (fail) return core::fail(core::AppError::other("ONNX Runtime error: scripted failure"));
    EXPECT_EQ(inputs.size(), 6u);
    const std::vector<std::string> names = {"chunk", "chunk_lengths", "spkcache", "spkcache_lengths", "fifo",
                                            "fifo_lengths"};
    for (std::size_t i = 0; i < names.size() && i < inputs.size(); ++i) EXPECT_EQ(inputs[i].first, names[i]);
    EXPECT_EQ(outputs, (std::vector<std::string>{"spkcache_fifo_chunk_preds", "chunk_pre_encode_embs"}));
    const auto len = [&](std::size_t i) { return std::get<std::vector<std::int64_t>>(inputs[i].second.values).at(0); };
    Seen s{len(1), len(3), len(5), inputs[2].second.shape, inputs[4].second.shape};
    if (seen) seen->push_back(s);
    const std::size_t c = std::min<std::size_t>((static_cast<std::size_t>(s.t) + 7) / 8, block_frames_given);
    const std::size_t rows = static_cast<std::size_t>(s.n + s.m) + c;
    Tensor preds{std::vector<float>(rows * 4, 0.0F), {1, static_cast<std::int64_t>(rows), 4}};
    auto& p = std::get<std::vector<float>>(preds.values);
    const auto& cache = std::get<std::vector<float>>(inputs[2].second.values);
    const auto& fifo = std::get<std::vector<float>>(inputs[4].second.values);
    for (std::size_t r = 0; r < rows; ++r) {
      std::array<float, 4> a{};
      const std::size_t n = static_cast<std::size_t>(s.n);
      if (r < rows - c) {
        const float* e = r < n ? &cache[r * 512] : &fifo[(r - n) * 512];
        const float marker = e[0] + e[1];
        if (marker > 0) a = activity(static_cast<std::size_t>(marker) - 1);
      } else {
        a = activity(frames_so_far + r - (rows - c));
      }
      std::copy(a.begin(), a.end(), p.begin() + static_cast<long>(r * 4));
    }
    Tensor embs{std::vector<float>(c * 512, 0.0F), {1, static_cast<std::int64_t>(c), 512}};
    auto& e = std::get<std::vector<float>>(embs.values);
    for (std::size_t r = 0; r < c; ++r) {
      const std::size_t f = frames_so_far + r;
      e[r * 512 + f % 2] = static_cast<float>(f + 1);
    }
    frames_so_far += c;
    return std::vector<Tensor>{std::move(preds), std::move(embs)};
  }
};

struct Scripted {
  std::vector<ScriptedSession::Seen> seen;
  ScriptedSession* session = nullptr;
  std::unique_ptr<SortformerDiarizer> diarizer;
  Scripted() {
    auto s = std::make_unique<ScriptedSession>();
    s->seen = &seen;
    session = s.get();
    diarizer = std::make_unique<SortformerDiarizer>(std::move(s), SortformerPostProcessing{});
  }
};

TEST(StreamingUpdate, TenSecondBlocksFillTheFifoThenTheCacheThenCompress) {
  Scripted x;
  auto& d = *x.diarizer;
  const std::vector<float> block(158720, 0.0F);

  ASSERT_TRUE(d.process_chunk(block, 16000).has_value());
  ASSERT_EQ(x.seen.size(), 1u);
  EXPECT_EQ(x.seen[0].t, 993);
  EXPECT_EQ(x.seen[0].n, 0);
  EXPECT_EQ(x.seen[0].m, 0);
  EXPECT_EQ(x.seen[0].spkcache_shape, (std::vector<std::int64_t>{1, 0, 512}));
  EXPECT_EQ(x.seen[0].fifo_shape, (std::vector<std::int64_t>{1, 0, 512}));
  EXPECT_EQ(d.spkcache().rows, 124u);
  EXPECT_EQ(d.fifo().rows, 1u);
  EXPECT_EQ(d.fifo_preds().rows, 1u);
  EXPECT_FALSE(d.spkcache_preds().has_value());
  EXPECT_EQ(d.hops_processed(), 992u);
  EXPECT_EQ(d.fifo().at(0, 0), 125.0F);  // the block's last frame stays

  ASSERT_TRUE(d.process_chunk(block, 16000).has_value());
  EXPECT_EQ(x.seen[1].n, 124);
  EXPECT_EQ(x.seen[1].m, 1);
  EXPECT_EQ(d.spkcache().rows, 188u);
  EXPECT_EQ(d.fifo().rows, 2u);
  ASSERT_TRUE(d.spkcache_preds().has_value());
  EXPECT_EQ(d.spkcache_preds()->rows, 188u);
  EXPECT_EQ(d.hops_processed(), 1984u);

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(d.process_chunk(block, 16000).has_value());
  EXPECT_EQ(d.spkcache().rows, 188u);
  EXPECT_EQ(d.fifo().rows, 5u);  // one more frame a block
  EXPECT_EQ(d.fifo_preds().rows, d.fifo().rows);
}

TEST(StreamingUpdate, PostHocBlocksOf160000SamplesHave126Frames) {
  Scripted x;
  ASSERT_TRUE(x.diarizer->process_chunk(std::vector<float>(160000, 0.0F), 16000).has_value());
  EXPECT_EQ(x.seen[0].t, 1001);
  EXPECT_EQ(x.diarizer->spkcache().rows + x.diarizer->fifo().rows, 126u);
  EXPECT_EQ(x.diarizer->hops_processed(), 1000u);
}

TEST(StreamingUpdate, AFailedBlockChangesNothing) {
  Scripted x;
  auto& d = *x.diarizer;
  ASSERT_TRUE(d.process_chunk(std::vector<float>(158720, 0.0F), 16000).has_value());
  const auto cache = d.spkcache().data;
  x.session->fail = true;
  auto r = d.process_chunk(std::vector<float>(158720, 0.0F), 16000);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "ONNX Runtime error: scripted failure");
  EXPECT_EQ(d.hops_processed(), 992u);
  EXPECT_EQ(d.spkcache().data, cache);
  EXPECT_EQ(d.fifo().rows, 1u);

  auto rate = d.process_chunk(std::vector<float>(160, 0.0F), 44100);
  ASSERT_FALSE(rate.has_value());
  EXPECT_EQ(rate.error().display(), "Expected 16000 Hz, got 44100 Hz");
  EXPECT_EQ(x.seen.size(), 1u);
}

TEST(StreamingUpdate, ShortAndEmptyBlocksOnlyAdvanceByWholeHops) {
  Scripted x;
  auto& d = *x.diarizer;
  for (std::size_t n : {0u, 159u}) ASSERT_TRUE(d.process_chunk(std::vector<float>(n, 0.0F), 16000).has_value());
  EXPECT_EQ(d.hops_processed(), 0u);
  EXPECT_EQ(x.seen[0].t, 1);
  ASSERT_TRUE(d.process_chunk(std::vector<float>(160, 0.0F), 16000).has_value());
  EXPECT_EQ(d.hops_processed(), 1u);
}

TEST(StreamingUpdate, AModelGivingFewerBlockFramesYieldsFewerRows) {
  Scripted x;
  x.session->block_frames_given = 100;
  auto& d = *x.diarizer;
  ASSERT_TRUE(d.process_chunk(std::vector<float>(158720, 0.0F), 16000).has_value());
  EXPECT_EQ(d.fifo().rows, 100u);
  EXPECT_EQ(d.fifo_preds().rows, 100u);
  EXPECT_EQ(d.hops_processed(), 992u);
}

TEST(StreamingUpdate, SilentPoppedFramesFormTheSilenceProfile) {
  Scripted x;
  // Frames alternate: activities summing to 0.1 (silence) and to exactly 0.2 (not silence).
  x.session->activity = [](std::size_t f) {
    return f % 2 == 0 ? std::array<float, 4>{0.1F, 0, 0, 0} : std::array<float, 4>{0.2F, 0, 0, 0};
  };
  auto& d = *x.diarizer;
  ASSERT_TRUE(d.process_chunk(std::vector<float>(158720, 0.0F), 16000).has_value());
  EXPECT_EQ(d.n_sil_frames(), 62u);  // frames 0, 2, …, 122 of the 124 popped
  float mean = 0;
  for (int f = 0; f < 124; f += 2) mean += static_cast<float>(f + 1);
  EXPECT_NEAR(d.mean_sil_emb()[0], mean / 62.0F, 1e-3F);
}

TEST(StreamingUpdate, SegmentsCarryTheBlockOrigin) {
  Scripted x;
  auto& d = *x.diarizer;
  const std::vector<float> block(158720, 0.0F);
  auto first = d.process_chunk(block, 16000);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].start, 0.0F);
  EXPECT_FLOAT_EQ((*first)[0].end, 10.079F);
  EXPECT_EQ((*first)[0].speaker_id, 0u);
  auto second = d.process_chunk(block, 16000);
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ((*second)[0].start, static_cast<float>(992) * 0.01F);
}

TEST(StreamingUpdate, SimilarityPairsComeAfterTheFirstCompression) {
  Scripted x;
  // Speakers 0 and 1 alternate by frame: their profiles (element 0 and 1 below) differ.
  x.session->activity = [](std::size_t f) {
    return f % 2 == 0 ? std::array<float, 4>{0.9F, 0, 0, 0} : std::array<float, 4>{0, 0.9F, 0, 0};
  };
  auto& d = *x.diarizer;
  const std::vector<float> block(158720, 0.0F);
  ASSERT_TRUE(d.process_chunk(block, 16000).has_value());
  EXPECT_TRUE(d.speaker_similarity_pairs().empty());
  ASSERT_TRUE(d.process_chunk(block, 16000).has_value());
  auto pairs = d.speaker_similarity_pairs();
  // Speakers 2 and 3 never speak: no pair. The two profiles are orthogonal.
  ASSERT_EQ(pairs.size(), 3u);
  for (const auto& p : pairs) {
    EXPECT_LE(p.speaker_a, 1u);
    EXPECT_LE(p.speaker_b, 1u);
    EXPECT_NEAR(p.similarity, p.speaker_a == p.speaker_b ? 1.0F : 0.0F, 1e-5F);
  }
}

// ---- Concatenation -------------------------------------------------------------------------

TEST(Concat, EmptySidesCopyAndMismatchesAreNamed) {
  FrameMatrix a(2, 4), b(0, 7), c(1, 5);
  EXPECT_EQ(concat_axis1(a, b)->rows, 2u);
  EXPECT_EQ(concat_axis1(b, a)->cols, 4u);
  EXPECT_EQ(concat_axis1(a, c).error().display(), "concat_axis1: shape mismatch on non-empty arrays");
  EXPECT_EQ(concat_axis1_2d(a, c).error().display(), "concat_axis1_2d: shape mismatch on non-empty arrays");
  auto ab = concat_axis1(a, FrameMatrix(3, 4));
  EXPECT_EQ(ab->rows, 5u);
  EXPECT_EQ(ab->data.size(), 20u);
}

}  // namespace
}  // namespace kelvra::diarization
