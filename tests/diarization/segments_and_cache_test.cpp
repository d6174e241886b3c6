#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>

#include "diarization/sortformer.hpp"

namespace kelvra::diarization {
namespace {

// ---- Segments ------------------------------------------------------------------------------

// Activities of speaker 0 only: `on` rows set to 0.9, the others 0.
FrameMatrix speaker0(std::size_t rows, const std::vector<std::pair<std::size_t, std::size_t>>& on) {
  FrameMatrix a(rows, kSpeakers);
  for (auto [from, to] : on) {
    for (std::size_t r = from; r < to; ++r) a.at(r, 0) = 0.9F;
  }
  return a;
}

TEST(Segments, TurnLengthsPaddingAndGapClosing) {
  SortformerPostProcessing unfiltered;
  unfiltered.median_window = 1;
  const SortformerPostProcessing filtered;
  struct Case {
    const char* what;
    FrameMatrix activities;
    SortformerPostProcessing settings;
    std::vector<std::pair<float, float>> turns;  // start, end − start
  } cases[] = {
      {"1 row", speaker0(40, {{5, 6}}), unfiltered, {}},
      {"2 rows", speaker0(40, {{5, 7}}), unfiltered, {}},
      {"3 rows", speaker0(40, {{5, 8}}), unfiltered, {{5 * 0.08F - 0.229F, 0.548F}}},
      {"7 apart join", speaker0(60, {{5, 15}, {22, 32}}), unfiltered, {{5 * 0.08F - 0.229F, 27 * 0.08F + 0.308F}}},
      {"8 apart stay two", speaker0(60, {{5, 15}, {23, 33}}), unfiltered,
       {{5 * 0.08F - 0.229F, 10 * 0.08F + 0.308F}, {23 * 0.08F - 0.229F, 10 * 0.08F + 0.308F}}},
      {"from row 0 to the end", speaker0(125, {{0, 125}}), filtered, {{0.0F, 10.079F}}},
      {"5 rows do not survive the median", speaker0(40, {{10, 15}}), filtered, {}},
      {"6 rows do", speaker0(40, {{10, 16}}), filtered, {{10 * 0.08F - 0.229F, 6 * 0.08F + 0.308F}}},
      {"nothing", FrameMatrix(0, kSpeakers), filtered, {}},
  };
  for (const auto& c : cases) {
    const auto segs = activities_to_segments(c.activities, c.settings, 0.0F);
    ASSERT_EQ(segs.size(), c.turns.size()) << c.what;
    for (std::size_t i = 0; i < segs.size(); ++i) {
      EXPECT_NEAR(segs[i].start, c.turns[i].first, 1e-5F) << c.what;
      EXPECT_NEAR(segs[i].end - segs[i].start, c.turns[i].second, 1e-5F) << c.what;
      EXPECT_EQ(segs[i].speaker_id, 0u);
    }
  }
}

TEST(Segments, OnsetIsInclusiveAndOffsetExclusive) {
  SortformerPostProcessing s;
  s.median_window = 0;
  FrameMatrix a(20, kSpeakers);
  for (std::size_t r = 2; r < 12; ++r) a.at(r, 1) = s.onset;  // exactly onset: starts
  a.at(12, 1) = s.offset;                                     // exactly offset: keeps going
  const auto segs = activities_to_segments(a, s, 0.0F);
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].speaker_id, 1u);
  EXPECT_FLOAT_EQ(segs[0].end, 13 * 0.08F + 0.079F);
}

TEST(Segments, TheMedianTakesTheUpperMiddleAtTheBlockEdge) {
  // Row 0's window is rows 0..5 (6 values); its result is the 4th smallest. With four rows of
  // 0.9 and two of 0 the upper middle is 0.9: the turn starts at row 0.
  SortformerPostProcessing s;
  FrameMatrix a(30, kSpeakers);
  for (std::size_t r : {0u, 1u, 2u, 3u}) a.at(r, 0) = 0.9F;
  a.at(6, 0) = 0.9F;
  a.at(7, 0) = 0.9F;
  const auto segs = activities_to_segments(a, s, 0.0F);
  ASSERT_FALSE(segs.empty());
  EXPECT_EQ(segs[0].start, 0.0F);
}

TEST(Segments, SortedByStartWithTheLowerSpeakerFirstAndTheOriginAdded) {
  SortformerPostProcessing s;
  s.median_window = 0;
  FrameMatrix a(40, kSpeakers);
  for (std::size_t r = 20; r < 30; ++r) a.at(r, 0) = 0.9F;
  for (std::size_t r = 5; r < 15; ++r) a.at(r, 3) = 0.9F;
  for (std::size_t r = 20; r < 30; ++r) a.at(r, 2) = 0.9F;
  const float origin = static_cast<float>(992) * 0.01F;
  const auto segs = activities_to_segments(a, s, origin);
  ASSERT_EQ(segs.size(), 3u);
  EXPECT_EQ(segs[0].speaker_id, 3u);
  EXPECT_EQ(segs[1].speaker_id, 0u);
  EXPECT_EQ(segs[2].speaker_id, 2u);
  EXPECT_FLOAT_EQ(segs[0].start, (5 * 0.08F - 0.229F) + origin);
}

// ---- Speaker-cache compression ---------------------------------------------------------------

// n frames; frame t's embedding is t + 1 in element 0; the silence embedding is −1.
struct Cache {
  FrameMatrix e, a;
  std::vector<float> sil = std::vector<float>(kEmbeddingDim, -1.0F);
  explicit Cache(std::size_t n) : e(n, kEmbeddingDim), a(n, kSpeakers) {
    for (std::size_t t = 0; t < n; ++t) e.at(t, 0) = static_cast<float>(t + 1);
  }
};

// The speaker groups of a compressed cache: for each row, the frame (−1 for silence).
std::vector<int> frames_of(const CompressedCache& c) {
  std::vector<int> out;
  for (std::size_t r = 0; r < c.embeddings.rows; ++r) out.push_back(static_cast<int>(c.embeddings.at(r, 0)) - 1);
  return out;
}

TEST(Compression, AlwaysKeeps188RowsGroupedBySpeakerWithThreeSilenceRowsEach) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> d(0, 1);
  for (std::size_t n : {189u, 248u, 314u}) {
    Cache c(n);
    for (auto& v : c.a.data) v = d(rng);
    const auto out = compress_spkcache(c.e, c.a, c.sil);
    ASSERT_EQ(out.embeddings.rows, 188u) << n;
    ASSERT_EQ(out.activities.rows, 188u) << n;
    // Walk the groups: each is frames in time order active (> 0.5) for its speaker, then
    // three silence rows.
    const auto frames = frames_of(out);
    std::size_t row = 0;
    for (std::size_t s = 0; s < kSpeakers; ++s) {
      int last = -1;
      while (row < frames.size() && frames[row] >= 0) {
        EXPECT_GT(frames[row], last) << "n " << n << " speaker " << s;
        EXPECT_GT(c.a.at(static_cast<std::size_t>(frames[row]), s), 0.5F);
        last = frames[row];
        ++row;
      }
      for (int k = 0; k < 3; ++k, ++row) {
        ASSERT_LT(row, frames.size());
        EXPECT_EQ(frames[row], -2) << "n " << n << " speaker " << s << " silence row " << k;  // −1 − 1
        for (std::size_t sp = 0; sp < kSpeakers; ++sp) EXPECT_EQ(out.activities.at(row, sp), 0.0F);
      }
    }
  }
}

TEST(Compression, FewCandidatesLeaveSilenceRowsAtTheEnd) {
  // Only speaker 1 speaks, in 20 frames: 20 + 12 silence slots, the remaining 156 kept
  // entries are −∞ and become silence rows with zero activities at the end.
  Cache c(200);
  for (std::size_t t = 50; t < 70; ++t) c.a.at(t, 1) = 0.9F;
  const auto out = compress_spkcache(c.e, c.a, c.sil);
  const auto frames = frames_of(out);
  ASSERT_EQ(frames.size(), 188u);
  // Speaker 0: three silence rows; speaker 1: its 20 frames and three silence rows; then 2
  // and 3: three silence rows each; then the 156 unusable picks.
  std::vector<int> expected(3, -2);
  for (int t = 50; t < 70; ++t) expected.push_back(t);
  expected.resize(expected.size() + 3 + 6 + 156, -2);
  EXPECT_EQ(frames, expected);
  for (std::size_t r = 23 + 6; r < 188; ++r) EXPECT_EQ(out.activities.at(r, 1), 0.0F);
}

TEST(Compression, AFrameActiveForTwoSpeakersIsKeptTwice) {
  Cache c(189);
  c.a.at(10, 0) = 0.8F;
  c.a.at(10, 2) = 0.8F;
  const auto frames = frames_of(compress_spkcache(c.e, c.a, c.sil));
  EXPECT_EQ(std::count(frames.begin(), frames.end(), 10), 2);
}

TEST(Compression, ManyStrongFramesDisableTheWeakOnes) {
  // A speaker's score is ln q + (the other three's ln max(1 − q, 0.25)) + ln 2, at most
  // ln q − 0.17: positive only for activities above about 1.19, which a model keeping to
  // 0..1 never gives. Out-of-range activities show the rule.
  for (auto [strong, weak_kept] : {std::pair{21, true}, std::pair{22, false}}) {
    Cache c(200);
    for (int t = 0; t < strong; ++t) c.a.at(static_cast<std::size_t>(t), 0) = 1.5F;
    c.a.at(150, 0) = 0.55F;  // speech, but a non-positive score
    const auto frames = frames_of(compress_spkcache(c.e, c.a, c.sil));
    EXPECT_EQ(std::count(frames.begin(), frames.end(), 150) == 1, weak_kept) << strong;
  }
}

TEST(Compression, BoostAddsToTheTopFramesAndSkipsMinusInfinity) {
  FrameMatrix s(4, 1);
  s.at(0, 0) = 1.0F;
  s.at(1, 0) = -std::numeric_limits<float>::infinity();
  s.at(2, 0) = 3.0F;
  s.at(3, 0) = 1.0F;
  boost_topk_scores(s, 2, 2.0F);
  EXPECT_FLOAT_EQ(s.at(2, 0), 3.0F + 1.3862944F);
  EXPECT_FLOAT_EQ(s.at(0, 0), 1.0F + 1.3862944F);  // equal scores: the earlier frame first
  EXPECT_EQ(s.at(3, 0), 1.0F);
  boost_topk_scores(s, 4, 1.0F);
  EXPECT_EQ(s.at(1, 0), -std::numeric_limits<float>::infinity());
  EXPECT_FLOAT_EQ(s.at(3, 0), 1.0F + 0.6931472F);
}

}  // namespace
}  // namespace kelvra::diarization
