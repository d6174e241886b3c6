/*
 * Maps settings texts to suppression levels by case-sensitive comparison; an empty or unknown text
 * falls through to High, so "Low" with a capital gives High, not Low.
 */
#include "audio/aec_settings.hpp"

namespace kelvra::audio {

NoiseSuppressionLevel noise_suppression_level(std::string_view text) {
  if (text == "off") return NoiseSuppressionLevel::Off;
  if (text == "low") return NoiseSuppressionLevel::Low;
  if (text == "moderate") return NoiseSuppressionLevel::Moderate;
  return NoiseSuppressionLevel::High;
}

EchoSuppressionLevel echo_suppression_level(std::string_view text) {
  if (text == "low") return EchoSuppressionLevel::Low;
  if (text == "moderate") return EchoSuppressionLevel::Moderate;
  return EchoSuppressionLevel::High;
}

}  // namespace kelvra::audio
