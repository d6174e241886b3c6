#pragma once
// Catmull-Rom cubic resampling of mono 32-bit float audio: chunk by chunk with carried state
// (live streams), or of a whole buffer at once (decoded files).

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"

namespace kelvra::audio {

// Converts a live stream chunk by chunk. It keeps the read position of the next output sample
// and the last three input samples, so the chunks join without seams: the output of several
// chunks equals (for rates whose step is exact in binary) the output of one call on the joined
// chunks. One stream, one resampler; a stream that changes rate needs a new one.
class StatefulResampler {
 public:
  // Fails for a rate of 0.
  static core::Result<StatefulResampler> create(std::uint32_t source_rate, std::uint32_t target_rate);

  // Resamples one chunk (of any length, empty included) and updates the state. A sample that
  // is not finite is read as 0.
  std::vector<float> process(std::span<const float> chunk);
  // The same, appending to out: with room reserved for the output (a little more than the
  // chunk's length divided by step()), nothing is allocated, as live capture needs.
  void process_into(std::span<const float> chunk, std::vector<float>& out);

  std::uint32_t source_rate() const { return source_rate_; }
  std::uint32_t target_rate() const { return target_rate_; }
  // Input samples per output sample.
  float step() const { return step_; }
  // The read position of the next output sample, from the first sample of the next chunk.
  float position() const { return position_; }
  // The last three input samples, oldest first.
  const std::array<float, 3>& history() const { return history_; }

 private:
  StatefulResampler(std::uint32_t source_rate, std::uint32_t target_rate);
  void process_piece(std::span<const float> chunk, std::vector<float>& out);

  std::uint32_t source_rate_;
  std::uint32_t target_rate_;
  float step_;
  std::array<float, 3> history_{};
  float position_ = 0.0F;
};

// Resamples a whole buffer from the rate it has to the rate wanted; the output has
// ceil(length / ratio) samples and the edge samples repeat. Equal rates give a copy. Fails for
// a rate of 0 and for an output too large to hold. A sample that is not finite is read as 0.
core::Result<std::vector<float>> resample_cubic(std::span<const float> input, std::uint32_t from_rate,
                                                std::uint32_t to_rate);

}  // namespace kelvra::audio
