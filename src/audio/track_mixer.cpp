// The pairing of microphone and system-audio chunks: plain arithmetic, built on every platform.
#include <algorithm>

#include "audio/recording_service.hpp"

namespace kelvra::audio {

RecordingFormat recording_format_from_setting(std::string_view text) {
  if (text == "separate") return RecordingFormat::Separate;
  if (text == "mixed") return RecordingFormat::Mixed;
  return RecordingFormat::Stereo;
}

std::vector<float> TrackMixer::take(std::size_t n) {
  std::vector<float> out;
  out.reserve(format_ == RecordingFormat::Stereo ? 2 * n : n);
  for (std::size_t i = 0; i < n; ++i) {
    const float m = i < mic_.size() ? mic_[i] : 0.0F;
    const float s = i < system_.size() ? system_[i] : 0.0F;
    if (format_ == RecordingFormat::Stereo) {
      out.push_back(m);
      out.push_back(s);
    } else {
      out.push_back(0.5F * (m + s));
    }
  }
  mic_.erase(mic_.begin(), mic_.begin() + static_cast<std::ptrdiff_t>(std::min(n, mic_.size())));
  system_.erase(system_.begin(), system_.begin() + static_cast<std::ptrdiff_t>(std::min(n, system_.size())));
  return out;
}

std::vector<float> TrackMixer::push(std::span<const float> mic, std::span<const float> system) {
  mic_.insert(mic_.end(), mic.begin(), mic.end());
  system_.insert(system_.end(), system.begin(), system.end());
  const std::size_t common = std::min(mic_.size(), system_.size());
  const std::size_t longer = std::max(mic_.size(), system_.size());
  // Past the allowed lead the lagging source is taken as silent for the excess.
  return take(longer - common > max_lead_ ? longer - max_lead_ : common);
}

std::vector<float> TrackMixer::drain() { return take(std::max(mic_.size(), system_.size())); }

}  // namespace kelvra::audio
