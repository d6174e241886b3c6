#pragma once
// The echo-cancelling library behind AudioProcessor, frame by frame: 10 ms of mono float
// samples at 16 kHz, the far-end (render) frame of a moment handed in before its near-end
// (capture) frame.

#include <cstddef>
#include <memory>
#include <span>

#include "audio/aec_settings.hpp"
#include "core/error.hpp"

namespace kelvra::audio {

inline constexpr std::size_t kAecFrameSize = 160;

class EchoCancellerEngine {
 public:
  virtual ~EchoCancellerEngine() = default;
  // One far-end frame: what the computer played.
  virtual core::Result<void> render(std::span<const float, kAecFrameSize> frame) = 0;
  // One near-end frame (the microphone), processed in place.
  virtual core::Result<void> capture(std::span<float, kAecFrameSize> frame) = 0;
};

// The WebRTC audio-processing engine at 16 kHz, one capture and one render channel, set up
// from the settings. Built on Linux only.
core::Result<std::unique_ptr<EchoCancellerEngine>> make_webrtc_engine(const AecSettings& settings);

}  // namespace kelvra::audio
