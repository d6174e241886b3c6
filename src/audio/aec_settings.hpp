#pragma once
// The echo canceller's switches and the delay estimate carried from one session to the next.

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvra::audio {

struct AecSettings {
  std::string noise_suppression = "off";
  std::string echo_suppression = "high";
  bool transient_suppressor = false;
  bool high_pass_filter = false;
};

struct AecCachedStats {
  std::uint64_t delay_samples = 0;
  float correlation_peak = 0.0F;
  bool initialized = false;
};

enum class NoiseSuppressionLevel : std::uint8_t { Off, Low, Moderate, High };
enum class EchoSuppressionLevel : std::uint8_t { Low, Moderate, High };

// The texts are matched exactly: "off" (noise suppression disabled, echo suppression high),
// "low", "moderate"; anything else means high.
NoiseSuppressionLevel noise_suppression_level(std::string_view text);
EchoSuppressionLevel echo_suppression_level(std::string_view text);

}  // namespace kelvra::audio
