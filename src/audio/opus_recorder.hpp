#pragma once
// Writes one Ogg/Opus file: interleaved float samples in any amounts, cut into 20-ms frames,
// one Opus packet per frame, ten packets per Ogg page.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "core/error.hpp"

namespace kelvra::audio {

class OpusRecorder {
 public:
  // The Opus identification header's pre-skip, in 48-kHz samples, whatever the rate.
  static constexpr std::uint16_t kPreSkip = 312;
  // Granule positions advance by one 20-ms frame at 48 kHz per packet.
  static constexpr std::uint64_t kGranulePerPacket = 960;
  static constexpr std::uint64_t kPacketsPerPage = 10;

  // Creates (or truncates) the file and writes the two header pages. channels: 1 or 2. A rate
  // that Opus does not take is resampled to 48 kHz before encoding; the header keeps the
  // caller's rate.
  static core::Result<OpusRecorder> create(const std::filesystem::path& path, std::uint32_t channels,
                                           std::uint32_t sample_rate);

  OpusRecorder(OpusRecorder&&) noexcept;
  OpusRecorder& operator=(OpusRecorder&&) noexcept;
  OpusRecorder(const OpusRecorder&) = delete;
  OpusRecorder& operator=(const OpusRecorder&) = delete;
  // Without finish the file ends with the last page written (up to ten packets are lost).
  ~OpusRecorder();

  core::Result<void> write_samples(std::span<const float> interleaved);
  // Pads and writes what is buffered, ends the stream (the last page carries the end-of-stream
  // flag) and closes the file.
  core::Result<void> finish() &&;

  // Whether a recorder of this process has the file open (from its creation to its end).
  static bool is_open(const std::filesystem::path& path);

  std::uint32_t encoder_rate() const;
  std::uint32_t frame_size() const;
  std::uint64_t packets_written() const;
  std::uint32_t serial() const;

  struct State;

 private:
  explicit OpusRecorder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kelvra::audio
