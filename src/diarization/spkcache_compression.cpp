// Shrinking the speaker cache back to 188 frames: each frame is scored for each speaker from
// its activities, each speaker's best frames are boosted, three silence slots per speaker are
// reserved, and the 188 best choices are gathered grouped by speaker.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>

#include "diarization/diarization_helpers.hpp"
#include "diarization/sortformer.hpp"

namespace kelvra::diarization {

namespace {

constexpr float kLn2 = 0.6931472F;
constexpr float kFloor = 0.25F;
constexpr float kSpeechThreshold = 0.5F;
constexpr std::size_t kPositiveLimit = 22;
constexpr std::size_t kSilenceSlots = 3;
constexpr float kInf = std::numeric_limits<float>::infinity();

using detail::total_order_key;

bool greater_total(float a, float b) { return total_order_key(a) > total_order_key(b); }

}  // namespace

void boost_topk_scores(FrameMatrix& scores, std::size_t count, float factor) {
  const float boost = factor * kLn2;
  const std::size_t n = scores.rows;
  std::vector<std::size_t> order(n);
  for (std::size_t s = 0; s < scores.cols; ++s) {
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return greater_total(scores.at(a, s), scores.at(b, s)); });
    const std::size_t top = std::min(count, n);
    for (std::size_t i = 0; i < top; ++i) {
      float& v = scores.at(order[i], s);
      if (v != -kInf) v += boost;
    }
  }
}

CompressedCache gather_spkcache(const FrameMatrix& embeddings, const FrameMatrix& activities,
                                const std::vector<std::size_t>& indices, std::span<const float> mean_sil_emb) {
  const std::size_t n = embeddings.rows;
  CompressedCache out{FrameMatrix(indices.size(), embeddings.cols), FrameMatrix(indices.size(), kSpeakers)};
  for (std::size_t j = 0; j < indices.size(); ++j) {
    const std::size_t i = indices[j];
    const std::size_t t = i % (n + kSilenceSlots);
    float* e = out.embeddings.row(j);
    if (i == kUnusableIndex || t >= n) {
      std::copy_n(mean_sil_emb.begin(), std::min(mean_sil_emb.size(), out.embeddings.cols), e);
      continue;
    }
    std::copy_n(embeddings.row(t), embeddings.cols, e);
    std::copy_n(activities.row(t), kSpeakers, out.activities.row(j));
  }
  return out;
}

CompressedCache compress_spkcache(const FrameMatrix& embeddings, const FrameMatrix& activities,
                                  std::span<const float> mean_sil_emb) {
  const std::size_t n = embeddings.rows;
  // 1. Scores from the activities and their complements, floored at 0.25.
  FrameMatrix scores(n, kSpeakers);
  for (std::size_t t = 0; t < n; ++t) {
    std::array<float, kSpeakers> q{};
    std::array<float, kSpeakers> c{};
    float sum = 0.0F;
    for (std::size_t s = 0; s < kSpeakers; ++s) {
      q[s] = std::max(activities.at(t, s), kFloor);
      c[s] = std::log(std::max(1.0F - q[s], kFloor));
      sum = sum + c[s];
    }
    for (std::size_t s = 0; s < kSpeakers; ++s) scores.at(t, s) = std::log(q[s]) - c[s] + sum + kLn2;
  }
  // 2. Positive counts before anything is disabled.
  std::array<std::size_t, kSpeakers> positive{};
  for (std::size_t t = 0; t < n; ++t) {
    for (std::size_t s = 0; s < kSpeakers; ++s) {
      if (scores.at(t, s) > 0.0F) ++positive[s];
    }
  }
  // 3. Non-speech is never chosen; nor are weak frames of a speaker with enough strong ones.
  for (std::size_t t = 0; t < n; ++t) {
    for (std::size_t s = 0; s < kSpeakers; ++s) {
      float& v = scores.at(t, s);
      if (!(activities.at(t, s) > kSpeechThreshold)) {
        v = -kInf;
      } else if (!(v > 0.0F) && positive[s] >= kPositiveLimit) {
        v = -kInf;
      }
    }
  }
  // 4, 5. Boosts of each speaker's best frames.
  boost_topk_scores(scores, 33, 2.0F);
  boost_topk_scores(scores, 66, 1.0F);
  // 6, 7. Three +∞ silence slots per speaker; the 188 best of all (speaker, frame) choices.
  const std::size_t width = n + kSilenceSlots;
  std::vector<std::pair<std::size_t, float>> entries;
  entries.reserve(kSpeakers * width);
  for (std::size_t s = 0; s < kSpeakers; ++s) {
    for (std::size_t t = 0; t < width; ++t) entries.emplace_back(s * width + t, t < n ? scores.at(t, s) : kInf);
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return greater_total(a.second, b.second); });
  const std::size_t keep = std::min(SPKCACHE_LEN, entries.size());
  std::vector<std::size_t> indices(keep);
  for (std::size_t k = 0; k < keep; ++k) {
    indices[k] = entries[k].second == -kInf ? kUnusableIndex : entries[k].first;
  }
  std::sort(indices.begin(), indices.end());
  // 8. Gather in index order: grouped by speaker, then the unusable picks as silence rows.
  return gather_spkcache(embeddings, activities, indices, mean_sil_emb);
}

}  // namespace kelvra::diarization
