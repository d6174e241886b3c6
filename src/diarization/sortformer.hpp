#pragma once
// The streaming speaker diarizer: up to four speakers in 16 kHz mono audio, block by block,
// with a Sortformer-type model run through ONNX Runtime. Each block becomes log-mel features,
// the model runs once over a speaker cache, a FIFO of recent frames and the block, and the
// block's speaker activities become speaker segments. One thread owns a diarizer.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "diarization/diarizer.hpp"
#include "onnx_runtime/onnx_runtime.hpp"
#include "records/diarization.hpp"

namespace kelvra::diarization {

inline constexpr std::string_view kSortformerLogTarget = "nuvrel_kelvra::diarization::sortformer";

inline constexpr std::size_t kMelBands = 128;
inline constexpr std::size_t kFftSize = 512;
inline constexpr std::size_t kFftBins = 257;
inline constexpr std::size_t kHop = 160;
inline constexpr std::size_t kEmbeddingDim = 512;
inline constexpr std::size_t kSpeakers = 4;
inline constexpr std::size_t kSubsampling = 8;
inline constexpr std::uint32_t kSampleRate = 16000;

inline constexpr std::size_t SPKCACHE_LEN = 188;
inline constexpr std::size_t FIFO_LEN = 124;
inline constexpr std::size_t SPKCACHE_UPDATE_PERIOD = 124;
inline constexpr float SIL_THRESHOLD = 0.2F;
inline constexpr float kModelFrameSeconds = 0.08F;
inline constexpr float kHopSeconds = 0.01F;
inline constexpr float kSimilarityActivity = 0.3F;
inline constexpr std::size_t kUnusableIndex = 99999;

// The model's tensor names.
inline constexpr std::string_view kInputChunk = "chunk";
inline constexpr std::string_view kInputChunkLengths = "chunk_lengths";
inline constexpr std::string_view kInputSpkcache = "spkcache";
inline constexpr std::string_view kInputSpkcacheLengths = "spkcache_lengths";
inline constexpr std::string_view kInputFifo = "fifo";
inline constexpr std::string_view kInputFifoLengths = "fifo_lengths";
inline constexpr std::string_view kOutputPreds = "spkcache_fifo_chunk_preds";
inline constexpr std::string_view kOutputEmbeddings = "chunk_pre_encode_embs";

// Row-major 32-bit float matrix: frames × width (the batch dimension of 1 is implied).
struct FrameMatrix {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<float> data;

  FrameMatrix() = default;
  FrameMatrix(std::size_t r, std::size_t c) : rows(r), cols(c), data(r * c, 0.0F) {}
  float* row(std::size_t r) { return data.data() + r * cols; }
  const float* row(std::size_t r) const { return data.data() + r * cols; }
  float& at(std::size_t r, std::size_t c) { return data[r * cols + c]; }
  float at(std::size_t r, std::size_t c) const { return data[r * cols + c]; }
  // Rows [from, to) as a matrix of their own.
  FrameMatrix slice(std::size_t from, std::size_t to) const;
};

// Appends b's frames to a's. A side without frames gives a copy of the other; otherwise the
// widths must agree ("concat_axis1: shape mismatch on non-empty arrays").
core::Result<FrameMatrix> concat_axis1(const FrameMatrix& a, const FrameMatrix& b);
// The same for activity matrices ("concat_axis1_2d: shape mismatch on non-empty arrays").
core::Result<FrameMatrix> concat_axis1_2d(const FrameMatrix& a, const FrameMatrix& b);

// --- Features -----------------------------------------------------------------------------

// The area-normalised Slaney mel filterbank, 128 bands × 257 bins, row-major.
std::vector<float> build_mel_filterbank();

// The non-zero span of each band, so the product skips weights that are exactly zero
// (adding 0 × power changes no sum of non-negative finite powers).
struct MelFilterbank {
  std::vector<float> weights;  // 128 × 257
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // per band: [first, last + 1)
  MelFilterbank();
};

// Log-mel features of one block: T = floor(L / 160) + 1 frames of 128 values, time-major.
FrameMatrix compute_features(std::span<const float> samples, const MelFilterbank& filterbank);
// The same into a buffer of the caller's, whose storage is reused.
void compute_features_into(std::span<const float> samples, const MelFilterbank& filterbank, FrameMatrix& out);

// The 512-point forward complex transform (no scaling), in place over interleaved
// real/imaginary pairs. Exposed for the benchmark's plain loop.
void fft512(float* interleaved);

// --- Speaker-cache compression --------------------------------------------------------------

struct CompressedCache {
  FrameMatrix embeddings;   // 188 × 512
  FrameMatrix activities;   // 188 × 4
};

// Scores with `count` boosted frames per speaker (stable, highest first, −∞ skipped).
void boost_topk_scores(FrameMatrix& scores, std::size_t count, float factor);
CompressedCache gather_spkcache(const FrameMatrix& embeddings, const FrameMatrix& activities,
                                const std::vector<std::size_t>& indices, std::span<const float> mean_sil_emb);
CompressedCache compress_spkcache(const FrameMatrix& embeddings, const FrameMatrix& activities,
                                  std::span<const float> mean_sil_emb);

// --- Segments -------------------------------------------------------------------------------

// Median filter, turn detection, gap closing and ordering of one block's activities
// (rows × 4); times get the block's origin (seconds) added.
std::vector<records::SpeakerSegment> activities_to_segments(const FrameMatrix& activities,
                                                            const SortformerPostProcessing& settings,
                                                            float origin_seconds);

// --- The diarizer -----------------------------------------------------------------------------

class SortformerDiarizer final : public Diarizer {
 public:
  // Opens the model with the runtime's default session options, or `threads` threads for a
  // block (the runtime must be initialised).
  static core::Result<std::unique_ptr<SortformerDiarizer>> open(const std::filesystem::path& model_path,
                                                                const SortformerPostProcessing& post_processing,
                                                                std::optional<int> threads = std::nullopt);
  // Over a session of the caller's (tests give a scripted one).
  SortformerDiarizer(std::unique_ptr<onnx_runtime::Session> session, const SortformerPostProcessing& post_processing);
  ~SortformerDiarizer() override;
  SortformerDiarizer(const SortformerDiarizer&) = delete;
  SortformerDiarizer& operator=(const SortformerDiarizer&) = delete;

  core::Result<std::vector<records::SpeakerSegment>> process_chunk(std::span<const float> samples,
                                                                   std::uint32_t sample_rate) override;
  std::vector<SpeakerSimilarityPair> speaker_similarity_pairs() const override;
  void interrupt() override { session_->interrupt(); }

  // Runs the model over the block's features and updates the cache and FIFO; the block's
  // activities (at most ceil(T / 8) rows × 4). The state is unchanged on error.
  core::Result<FrameMatrix> streaming_update(const FrameMatrix& features);

  // The streaming state, for tests and reports.
  const FrameMatrix& spkcache() const { return spkcache_; }
  const std::optional<FrameMatrix>& spkcache_preds() const { return spkcache_preds_; }
  const FrameMatrix& fifo() const { return fifo_; }
  const FrameMatrix& fifo_preds() const { return fifo_preds_; }
  const std::vector<float>& mean_sil_emb() const { return mean_sil_emb_; }
  std::uint64_t n_sil_frames() const { return n_sil_frames_; }
  std::uint64_t hops_processed() const { return hops_processed_; }
  const MelFilterbank& mel_filterbank() const { return filterbank_; }

 private:
  std::unique_ptr<onnx_runtime::Session> session_;
  MelFilterbank filterbank_;
  SortformerPostProcessing post_;
  FrameMatrix spkcache_{0, kEmbeddingDim};
  std::optional<FrameMatrix> spkcache_preds_;
  FrameMatrix fifo_{0, kEmbeddingDim};
  FrameMatrix fifo_preds_{0, kSpeakers};
  std::vector<float> mean_sil_emb_ = std::vector<float>(kEmbeddingDim, 0.0F);
  std::uint64_t n_sil_frames_ = 0;
  std::uint64_t hops_processed_ = 0;
  FrameMatrix features_;  // the block's features; storage kept between blocks
};

}  // namespace kelvra::diarization
