#pragma once
// What the live transcription service and the post-hoc jobs call to tell speakers apart:
// successive blocks of 16 kHz mono samples in, the speaker segments of each block out, and at
// the end the similarity of the speakers' voice profiles. The streaming Sortformer diarizer
// (sortformer.hpp) is the implementation; open_diarizer gives one over a model file.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "records/diarization.hpp"

namespace kelvra::diarization {

// How a block's speaker activities become segments; every caller passes these values.
struct SortformerPostProcessing {
  std::size_t median_window = 11;  // model frames; below 2: no filter
  float onset = 0.641F;            // a turn starts at or above this activity
  float offset = 0.561F;           // a running turn ends below this activity
  float pad_onset = 0.229F;        // seconds moved earlier at a turn's start
  float pad_offset = 0.079F;       // seconds added at a turn's end
  float min_duration_on = 0.511F;  // shortest turn kept, seconds
  float min_duration_off = 0.296F; // shorter gaps within one speaker are closed, seconds
};

// The cosine similarity of two speakers' voice profiles (a speaker with itself included).
struct SpeakerSimilarityPair {
  std::uint64_t speaker_a = 0;
  std::uint64_t speaker_b = 0;
  float similarity = 0;
};

class Diarizer {
 public:
  virtual ~Diarizer() = default;
  // The segments found in this block, in seconds from the start of the stream. Errors:
  // "Expected 16000 Hz, got {} Hz", or the model's; a failed block changes nothing.
  virtual core::Result<std::vector<records::SpeakerSegment>> process_chunk(std::span<const float> samples,
                                                                           std::uint32_t sample_rate) = 0;
  virtual std::vector<SpeakerSimilarityPair> speaker_similarity_pairs() const = 0;
  // Called from another thread by an owner that stops waiting: the block in progress ends at
  // once with an error, and so does every later one.
  virtual void interrupt() {}
};

// Why a model file is damaged (cut short, or no ONNX model at all), or nothing when it holds
// a whole model whatever the runtime makes of it. Only the file's outer layout is read: every
// top-level field of the model must lie wholly inside the file, and the graph and the operator
// sets must be there.
std::optional<std::string> model_file_damage(const std::filesystem::path& model_path);

// The streaming Sortformer diarizer over the model file; ONNX Runtime must be initialised.
// A damaged file (model_file_damage) is moved aside as "<name>.corrupted.<stamp>", so that the
// next provisioning fetches it again; a whole model that the runtime refuses (an operator set
// or format version it does not support) stays where it is. The error says which.
// `threads`: the model's threads for one block (the runtime's default without).
core::Result<std::unique_ptr<Diarizer>> open_diarizer(const std::filesystem::path& model_path,
                                                      const SortformerPostProcessing& post_processing = {},
                                                      std::optional<int> threads = std::nullopt);

}  // namespace kelvra::diarization
