// The streaming update of the diarizer (speaker cache, FIFO, silence profile), the turning of
// activities into segments, and the speakers' similarity.

#include "diarization/diarization_helpers.hpp"
#include "diarization/sortformer.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <fstream>
#include <fmt/format.h>
#include <numeric>

#include "core/log.hpp"
#include "onnx_runtime/model_file.hpp"
#include "state/atomic_write.hpp"

namespace kelvra::diarization {

using onnx_runtime::Session;
using onnx_runtime::SessionOptions;
using onnx_runtime::Tensor;

namespace {

using detail::total_order_key;

// If both sides have no frames the result is b, so b's width is the one that survives. Widths are
// compared only when both sides hold frames.
core::Result<FrameMatrix> concat_rows(const FrameMatrix& a, const FrameMatrix& b, const char* what) {
  if (a.rows == 0) return b;
  if (b.rows == 0) return a;
  if (a.cols != b.cols) return core::fail(core::AppError::other(what));
  FrameMatrix out = a;
  out.rows += b.rows;
  // Storage is row-major and the widths agree by now, so b's floats can follow a's as one run and
  // every row stays contiguous.
  out.data.insert(out.data.end(), b.data.begin(), b.data.end());
  return out;
}

Tensor lengths_tensor(std::size_t n) { return Tensor{std::vector<std::int64_t>{static_cast<std::int64_t>(n)}, {1}}; }

// The floats are copied, so a run cannot alter the matrix it was built from. With no frames the
// shape still carries the width: an empty cache goes in as [1, 0, 512].
Tensor frames_tensor(const FrameMatrix& m) {
  return Tensor{m.data, {1, static_cast<std::int64_t>(m.rows), static_cast<std::int64_t>(m.cols)}};
}

// An output of three dimensions [1, frames, width] whose data fills its shape.
core::Result<FrameMatrix> output_frames(Tensor& t, std::string_view name, std::size_t width) {
  // get_if gives null when the tensor holds integers. The test below relies on its order: the
  // number of dimensions is checked before any is indexed, and a negative frame count is refused
  // before the cast to an unsigned size.
  auto* values = std::get_if<std::vector<float>>(&t.values);
  if (!values || t.shape.size() != 3 || t.shape[0] != 1 || t.shape[1] < 0 ||
      t.shape[2] != static_cast<std::int64_t>(width)) {
    std::string shape;
    for (auto d : t.shape) shape += (shape.empty() ? "" : ", ") + std::to_string(d);
    return core::fail(core::AppError::other(fmt::format("[Sortformer] Model output {} has shape [{}], expected [1, frames, {}]",
                                                        name, shape, width)));
  }
  const auto frames = static_cast<std::size_t>(t.shape[1]);
  // FrameMatrix indexes its data without bounds checks, so the value count must match rows × width
  // before a matrix is made of it.
  if (values->size() != frames * width) {
    return core::fail(core::AppError::other(fmt::format("[Sortformer] Model output {} holds {} values, its shape needs {}",
                                                        name, values->size(), frames * width)));
  }
  FrameMatrix m;
  m.rows = frames;
  m.cols = width;
  // The values are moved out of the tensor, so each output can be read this way once.
  m.data = std::move(*values);
  return m;
}

}  // namespace

// Out-of-range requests are cut rather than refused, and the width is kept even when no rows
// remain. On a matrix of 10 rows, slice(8, 15) gives rows 8 and 9, and slice(5, 3) gives none.
FrameMatrix FrameMatrix::slice(std::size_t from, std::size_t to) const {
  to = std::min(to, rows);
  // from is limited by the already limited to, so the subtraction below cannot wrap around.
  from = std::min(from, to);
  FrameMatrix out;
  out.rows = to - from;
  out.cols = cols;
  out.data.assign(data.begin() + static_cast<std::ptrdiff_t>(from * cols),
                  data.begin() + static_cast<std::ptrdiff_t>(to * cols));
  return out;
}

core::Result<FrameMatrix> concat_axis1(const FrameMatrix& a, const FrameMatrix& b) {
  return concat_rows(a, b, "concat_axis1: shape mismatch on non-empty arrays");
}

core::Result<FrameMatrix> concat_axis1_2d(const FrameMatrix& a, const FrameMatrix& b) {
  return concat_rows(a, b, "concat_axis1_2d: shape mismatch on non-empty arrays");
}

// Each speaker is handled alone, so segments of different speakers may overlap. Times stay
// relative to the block until the last step. No state passes between calls: a turn that runs over
// a block boundary comes out as one segment in each block.
std::vector<records::SpeakerSegment> activities_to_segments(const FrameMatrix& activities,
                                                            const SortformerPostProcessing& settings,
                                                            float origin_seconds) {
  const std::size_t rows = activities.rows;
  const std::size_t speakers = std::min(activities.cols, kSpeakers);
  // 1. Median filter over the unfiltered values, its window cut at the block's edges.
  FrameMatrix filtered = activities;
  // A window of 0 or 1 leaves the values as they are. An even width acts like the next odd one: 4
  // and 5 both give half = 2, so five rows.
  if (settings.median_window >= 2) {
    const std::size_t half = settings.median_window / 2;
    std::vector<float> window;
    for (std::size_t s = 0; s < speakers; ++s) {
      for (std::size_t r = 0; r < rows; ++r) {
        // Row indices are unsigned, so the comparison must come before the subtraction or the
        // first rows would wrap to huge values.
        const std::size_t lo = r >= half ? r - half : 0;
        const std::size_t hi = std::min(rows, r + half + 1);
        window.clear();
        for (std::size_t i = lo; i < hi; ++i) window.push_back(activities.at(i, s));
        // Keys are compared instead of the floats because plain < is no strict weak ordering once
        // a NaN is present, and std::sort requires one.
        std::sort(window.begin(), window.end(),
                  [](float a, float b) { return total_order_key(a) < total_order_key(b); });
        // At the edges the window can have an even size, and the upper of the two middle values is
        // then taken. With a width of 5, row 0 sees three values and takes index 1; row 1 sees
        // four and takes index 2.
        filtered.at(r, s) = window[window.size() / 2];
      }
    }
  }
  std::vector<records::SpeakerSegment> all;
  for (std::size_t s = 0; s < speakers; ++s) {
    // 2. Turns: start at or above onset, end below offset.
    std::vector<records::SpeakerSegment> turns;
    bool active = false;
    std::size_t start_row = 0;
    // end_row is exclusive. Without padding, a turn from row 10 to row 20 runs from 0.8 s to 1.6
    // s.
    auto close_turn = [&](std::size_t end_row) {
      // Padding may not reach before the block's start. The end has no such limit and can pass the
      // end of the block.
      const float start = std::max(0.0F, static_cast<float>(start_row) * kModelFrameSeconds - settings.pad_onset);
      const float end = static_cast<float>(end_row) * kModelFrameSeconds + settings.pad_offset;
      // The length is measured with the padding included. Turns that are too short go before gaps
      // are closed, so they cannot bridge two longer ones.
      if (end - start >= settings.min_duration_on) turns.push_back({start, end, s});
    };
    for (std::size_t r = 0; r < rows; ++r) {
      const float v = filtered.at(r, s);
      // With offset below onset this is a hysteresis: values between the two neither start nor end
      // a turn. A NaN fails both comparisons and leaves the state as it was.
      if (!active && v >= settings.onset) {
        active = true;
        start_row = r;
      } else if (active && v < settings.offset) {
        // Row r is the first one below offset, so it is not part of the turn.
        close_turn(r);
        active = false;
      }
    }
    if (active) close_turn(rows);
    // 3. Short gaps within the speaker are closed.
    if (turns.size() >= 2) {
      std::vector<records::SpeakerSegment> joined{turns.front()};
      for (std::size_t i = 1; i < turns.size(); ++i) {
        // The gap is measured from the joined segment's end, so a chain of short gaps collapses
        // into one segment. With a minimum of 0.2 s, 0.8–1.6 and 1.7–2.4 become 0.8–2.4. A gap
        // equal to the minimum stays open, while turns that overlap through padding have a
        // negative gap and join even at a minimum of 0.
        if (settings.min_duration_off > turns[i].start - joined.back().end) {
          joined.back().end = turns[i].end;
        } else {
          joined.push_back(turns[i]);
        }
      }
      turns = std::move(joined);
    }
    // Appending in speaker order is what lets the stable sort below settle equal starts.
    all.insert(all.end(), turns.begin(), turns.end());
  }
  // 4. By start; equal starts keep the lower speaker first.
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    return total_order_key(a.start) < total_order_key(b.start);
  });
  // 5. Times from the start of the stream.
  for (auto& seg : all) {
    seg.start += origin_seconds;
    seg.end += origin_seconds;
  }
  return all;
}

// The session must not be null: streaming_update and interrupt use it without a check.
SortformerDiarizer::SortformerDiarizer(std::unique_ptr<Session> session, const SortformerPostProcessing& post_processing)
    : session_(std::move(session)), post_(post_processing) {}

SortformerDiarizer::~SortformerDiarizer() {
  core::log_info(kSortformerLogTarget, "[Sortformer] Dropping - ONNX Session will be released (~100-150MB freed)");
}

core::Result<std::unique_ptr<SortformerDiarizer>> SortformerDiarizer::open(const std::filesystem::path& model_path,
                                                                           const SortformerPostProcessing& post_processing,
                                                                           std::optional<int> threads) {
  SessionOptions options;
  options.intra_op_threads = threads;
  auto session = onnx_runtime::create_session(model_path, options);
  if (!session) return core::fail(std::move(session.error()));
  return std::make_unique<SortformerDiarizer>(std::move(*session), post_processing);
}

// Works on copies of the cache, FIFO and silence profile and stores them only after the last step
// that can fail. The returned activities are the model's raw values for the block, before any
// median filter, and are the same whether or not the FIFO overflowed.
core::Result<FrameMatrix> SortformerDiarizer::streaming_update(const FrameMatrix& features) {
  // The units differ: t_frames counts feature frames of 10 ms, while n and m count model frames of
  // 80 ms.
  const std::size_t t_frames = features.rows;
  const std::size_t n = spkcache_.rows;
  const std::size_t m = fifo_.rows;

  // 1, 2. One run over the block, the cache and the FIFO. Nothing changes until it succeeded.
  std::vector<std::pair<std::string, Tensor>> inputs;
  inputs.emplace_back(std::string(kInputChunk), frames_tensor(features));
  inputs.emplace_back(std::string(kInputChunkLengths), lengths_tensor(t_frames));
  inputs.emplace_back(std::string(kInputSpkcache), frames_tensor(spkcache_));
  inputs.emplace_back(std::string(kInputSpkcacheLengths), lengths_tensor(n));
  inputs.emplace_back(std::string(kInputFifo), frames_tensor(fifo_));
  inputs.emplace_back(std::string(kInputFifoLengths), lengths_tensor(m));
  // Outputs come back in the order asked for, so index 0 below is the activities and index 1 the
  // embeddings.
  auto outputs = session_->run_tensors(inputs, {std::string(kOutputPreds), std::string(kOutputEmbeddings)});
  if (!outputs) return core::fail(std::move(outputs.error()));
  if (outputs->size() != 2) return core::fail(core::AppError::other("[Sortformer] Model gave no speaker activities"));
  auto preds = output_frames((*outputs)[0], kOutputPreds, kSpeakers);
  if (!preds) return core::fail(std::move(preds.error()));
  auto embs = output_frames((*outputs)[1], kOutputEmbeddings, kEmbeddingDim);
  if (!embs) return core::fail(std::move(embs.error()));
  // The activity rows cover the cache first (n), then the FIFO (m), then the block. The slices
  // below depend on that layout.
  const std::size_t p = preds->rows;
  // The FIFO's activities are read back from this run; without them the FIFO could not be
  // kept in step with its embeddings.
  if (p < n + m) {
    return core::fail(core::AppError::other(fmt::format(
        "[Sortformer] Model gave {} activity frames, fewer than the {} of the cache and FIFO", p, n + m)));
  }

  // 3. to 6. The block's frames; a model that gives fewer yields fewer, the same number of
  // activities and embeddings so that the FIFO's two arrays stay in step.
  const std::size_t c = (t_frames + kSubsampling - 1) / kSubsampling;
  const std::size_t block = std::min({c, p - (n + m), embs->rows});
  // The FIFO's activities are replaced by this run's newer ones, so the stored fifo_preds_ is not
  // read here.
  FrameMatrix fresh_fifo_preds = m > 0 ? preds->slice(n, n + m) : FrameMatrix(0, kSpeakers);
  FrameMatrix block_preds = preds->slice(n + m, n + m + block);
  // The embeddings start at row 0 because this output covers the block alone, unlike the
  // activities.
  FrameMatrix block_embs = embs->slice(0, block);

  // 7. The block joins the FIFO.
  auto fifo = concat_axis1(fifo_, block_embs);
  if (!fifo) return core::fail(std::move(fifo.error()));
  auto fifo_preds = concat_axis1_2d(fresh_fifo_preds, block_preds);
  if (!fifo_preds) return core::fail(std::move(fifo_preds.error()));
  FrameMatrix spkcache = spkcache_;
  std::optional<FrameMatrix> spkcache_preds = spkcache_preds_;
  std::vector<float> mean_sil = mean_sil_emb_;
  std::uint64_t n_sil = n_sil_frames_;

  // 8. An overfull FIFO moves its oldest frames into the cache.
  if (fifo->rows > FIFO_LEN) {
    const std::size_t f = fifo->rows;
    // At least 124 frames leave, and enough that no more than 124 stay. With m = 124 and c = 13,
    // 124 of 137 go and 13 stay; with m = 100 and c = 150, 126 of 250 go and 124 stay. The outer
    // min matters when the model gave fewer frames than c.
    const std::size_t pop = std::min(f, std::max(SPKCACHE_UPDATE_PERIOD, m + (c > FIFO_LEN ? c - FIFO_LEN : 0)));
    FrameMatrix popped_embs = fifo->slice(0, pop);
    FrameMatrix popped_preds = fifo_preds->slice(0, pop);
    for (std::size_t i = 0; i < popped_preds.rows; ++i) {
      const float* a = popped_preds.row(i);
      float sum = 0.0F;
      for (std::size_t s = 0; s < kSpeakers; ++s) sum = sum + a[s];
      // A frame counts as silence when its four activities together stay under the threshold. It
      // is counted on leaving the FIFO, so once, although the model sees it in several runs.
      if (sum < SIL_THRESHOLD) {
        const float old_count = static_cast<float>(n_sil);
        ++n_sil;
        const float new_count = static_cast<float>(n_sil);
        const float* e = popped_embs.row(i);
        // Running mean without stored frames: a mean of 0.4 over 3 frames and a new value of 0.8
        // give (0.8 + 0.4 × 3) / 4 = 0.5. For the first silent frame the old count is 0 and the
        // mean becomes that frame.
        for (std::size_t k = 0; k < kEmbeddingDim; ++k) mean_sil[k] = (e[k] + mean_sil[k] * old_count) / new_count;
      }
    }
    *fifo = fifo->slice(pop, f);
    *fifo_preds = fifo_preds->slice(pop, f);
    auto joined = concat_axis1(spkcache, popped_embs);
    if (!joined) return core::fail(std::move(joined.error()));
    spkcache = std::move(*joined);
    // Cache activities are absent until the first compression. From then on they grow with the
    // embeddings, so row i of both describes the same frame.
    if (spkcache_preds) {
      auto joined_preds = concat_axis1_2d(*spkcache_preds, popped_preds);
      if (!joined_preds) return core::fail(std::move(joined_preds.error()));
      spkcache_preds = std::move(*joined_preds);
    }
    if (spkcache.rows > SPKCACHE_LEN) {
      if (!spkcache_preds) {
        // The first compression: the model's view of the cache frames from this run.
        auto first = concat_axis1_2d(preds->slice(0, n), popped_preds);
        if (!first) return core::fail(std::move(first.error()));
        spkcache_preds = std::move(*first);
      }
      // mean_sil already includes the silent frames popped in this call.
      auto compressed = compress_spkcache(spkcache, *spkcache_preds, mean_sil);
      spkcache = std::move(compressed.embeddings);
      spkcache_preds = std::move(compressed.activities);
    }
  }

  // Nothing from here on returns an error, so the members change together or not at all.
  spkcache_ = std::move(spkcache);
  spkcache_preds_ = std::move(spkcache_preds);
  fifo_ = std::move(*fifo);
  fifo_preds_ = std::move(*fifo_preds);
  fifo_preds_.cols = kSpeakers;
  mean_sil_emb_ = std::move(mean_sil);
  n_sil_frames_ = n_sil;
  return block_preds;
}

// Blocks must come in stream order, since both the model's context and the clock carry over from
// one call to the next. A block that fails returns before the clock advances.
core::Result<std::vector<records::SpeakerSegment>> SortformerDiarizer::process_chunk(std::span<const float> samples,
                                                                                     std::uint32_t sample_rate) {
  if (sample_rate != kSampleRate) {
    return core::fail(core::AppError::other(fmt::format("Expected {} Hz, got {} Hz", kSampleRate, sample_rate)));
  }
  compute_features_into(samples, filterbank_, features_);
  auto activities = streaming_update(features_);
  if (!activities) return core::fail(std::move(activities.error()));
  // Read before the counter moves on, so it is the start of this block and not its end.
  const float origin = static_cast<float>(hops_processed_) * kHopSeconds;
  auto segments = activities_to_segments(*activities, post_, origin);
  // Counts whole hops of 160 samples, not feature frames, which number one more. 16000 samples add
  // 100 hops, so the next block starts 1 s later. A remainder below 160 samples is not counted, so
  // block lengths should be multiples of 160.
  hops_processed_ += samples.size() / kHop;
  return segments;
}

// Builds one activity-weighted mean embedding per speaker from the cache and compares these by
// cosine. Until the first compression the cache has no stored activities, and the result is empty.
std::vector<SpeakerSimilarityPair> SortformerDiarizer::speaker_similarity_pairs() const {
  std::array<std::vector<float>, kSpeakers> profiles;
  std::array<float, kSpeakers> weights{};
  for (auto& p : profiles) p.assign(kEmbeddingDim, 0.0F);
  if (spkcache_.rows > 0 && spkcache_preds_) {
    const std::size_t frames = std::min(spkcache_.rows, spkcache_preds_->rows);
    for (std::size_t t = 0; t < frames; ++t) {
      const float* e = spkcache_.row(t);
      for (std::size_t s = 0; s < kSpeakers; ++s) {
        const float a = spkcache_preds_->at(t, s);
        // Written as a negation so that a NaN activity is skipped too.
        if (!(a > kSimilarityActivity)) continue;
        for (std::size_t k = 0; k < kEmbeddingDim; ++k) profiles[s][k] += a * e[k];
        weights[s] += a;
      }
    }
  }
  std::vector<std::size_t> present;
  for (std::size_t s = 0; s < kSpeakers; ++s) {
    // A speaker with no cache frame above the threshold is left out, which also avoids a division
    // by zero.
    if (!(weights[s] > 0.0F)) continue;
    for (float& v : profiles[s]) v /= weights[s];
    present.push_back(s);
  }
  std::vector<SpeakerSimilarityPair> pairs;
  for (std::size_t i = 0; i < present.size(); ++i) {
    // Starting at i includes each speaker paired with itself. With speakers 0 and 2 present the
    // pairs are (0, 0), (0, 2) and (2, 2).
    for (std::size_t j = i; j < present.size(); ++j) {
      const auto& a = profiles[present[i]];
      const auto& b = profiles[present[j]];
      float dot = 0.0F;
      float na = 0.0F;
      float nb = 0.0F;
      for (std::size_t k = 0; k < kEmbeddingDim; ++k) {
        dot += a[k] * b[k];
        na += a[k] * a[k];
        nb += b[k] * b[k];
      }
      // A zero vector has no direction, so its similarity is set to 0 instead of dividing by zero.
      const float sim = (na == 0.0F || nb == 0.0F) ? 0.0F : dot / (std::sqrt(na) * std::sqrt(nb));
      pairs.push_back({present[i], present[j], sim});
    }
  }
  return pairs;
}

// An empty result means no damage was found. The order matters to the message: a read failure is
// reported before a missing graph, and that before missing operator sets.
std::optional<std::string> model_file_damage(const std::filesystem::path& model_path) {
  onnx_runtime::ModelFileFields found;
  if (auto damage = onnx_runtime::read_model_file_fields(model_path, found)) return damage;
  if (!found.graph) return std::string("it holds no model graph");
  if (!found.opsets) return std::string("it names no operator set");
  return std::nullopt;
}

// When opening fails, sorts the failure into three cases: the original error is passed on, the
// file is damaged and set aside, or the file is whole but refused. The model's contents are
// examined only after a failure, so a normal start does not pay for it.
core::Result<std::unique_ptr<Diarizer>> open_diarizer(const std::filesystem::path& model_path,
                                                      const SortformerPostProcessing& post_processing,
                                                      std::optional<int> threads) {
  auto diarizer = SortformerDiarizer::open(model_path, post_processing, threads);
  if (diarizer) return std::unique_ptr<Diarizer>(std::move(*diarizer));
  // Without a runtime nothing was asked of the file.
  if (!onnx_runtime::onnx_runtime_ready()) return core::fail(std::move(diarizer.error()));
  std::error_code ec;
  // A missing path or a folder is not damage, so the original error goes back. The error_code
  // overload reports file system trouble without throwing.
  if (!std::filesystem::is_regular_file(model_path, ec)) return core::fail(std::move(diarizer.error()));
  const std::string cause = diarizer.error().display();
  if (auto damage = model_file_damage(model_path)) {
    // Only a damaged file is taken away: the next provisioning fetches it again.
    auto moved = state::quarantine_corrupted(model_path);
    // If the file could not be set aside, the message still names the damage but does not claim a
    // move.
    if (!moved) {
      return core::fail(core::AppError::other(fmt::format("The diarization model {} is damaged ({}): {}",
                                                          model_path.string(), *damage, cause)));
    }
    core::log_warn(kSortformerLogTarget, "[Sortformer] Model {} is damaged ({}); moved to {}", model_path.string(),
                   *damage, moved->string());
    return core::fail(core::AppError::other(fmt::format("The diarization model {} is damaged ({}) and was moved to {}: {}",
                                                        model_path.string(), *damage, moved->string(), cause)));
  }
  // A whole model this runtime does not take is kept: fetching it again would bring the same.
  core::log_warn(kSortformerLogTarget, "[Sortformer] ONNX Runtime refused the model {}; the file is kept: {}",
                 model_path.string(), cause);
  return core::fail(core::AppError::other(fmt::format(
      "The diarization model {} is a whole file that this ONNX Runtime refuses; it was kept: {}",
      model_path.string(), cause)));
}

}  // namespace kelvra::diarization
