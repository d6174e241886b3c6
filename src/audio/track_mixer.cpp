// The pairing of microphone and system-audio chunks: plain arithmetic, built on every platform.
#include <algorithm>

#include "audio/recording_service.hpp"

namespace kelvra::audio {

// Matching is exact and case-sensitive, so an empty or unrecognised setting falls back to Stereo.
RecordingFormat recording_format_from_setting(std::string_view text) {
  if (text == "separate") return RecordingFormat::Separate;
  if (text == "mixed") return RecordingFormat::Mixed;
  return RecordingFormat::Stereo;
}

void TrackMixer::Source::add(std::span<const float> samples) {
  if (!samples.empty()) started = true;
  // Samples already output as silence before this source started are skipped here, which keeps it
  // in step with the other one. With owed at 300, a first chunk of 200 is dropped whole and leaves
  // 100 owed, so the next chunk of 200 queues its last 100.
  const std::size_t dropped = std::min(owed, samples.size());
  owed -= dropped;
  queue.insert(queue.end(), samples.begin() + static_cast<std::ptrdiff_t>(dropped), samples.end());
}

std::vector<float> TrackMixer::take(std::size_t n) {
  std::vector<float> out;
  out.reserve(format_ == RecordingFormat::Stereo ? 2 * n : n);
  for (std::size_t i = 0; i < n; ++i) {
    const float m = i < mic_.queue.size() ? mic_.queue[i] : 0.0F;
    const float s = i < system_.queue.size() ? system_.queue[i] : 0.0F;
    if (format_ == RecordingFormat::Stereo) {
      out.push_back(m);
      out.push_back(s);
    } else {
      // Halving the sum keeps the mix within -1 to 1 when both inputs are in that range.
      out.push_back(0.5F * (m + s));
    }
  }
  for (Source* source : {&mic_, &system_}) {
    const std::size_t had = std::min(n, source->queue.size());
    // Must run before the erase, and only for a source that has delivered nothing yet.
    if (!source->started) source->owed += n - had;
    source->queue.erase(source->queue.begin(), source->queue.begin() + static_cast<std::ptrdiff_t>(had));
  }
  return out;
}

std::vector<float> TrackMixer::push(std::span<const float> mic, std::span<const float> system) {
  mic_.add(mic);
  system_.add(system);
  // With max_lead_ at 500, queues of 1000 and 200 differ by 800, so 500 frames are taken: the
  // shorter source gives 200 samples and 300 zeros, and the longer keeps 500.
  const std::size_t common = std::min(mic_.queue.size(), system_.queue.size());
  const std::size_t longer = std::max(mic_.queue.size(), system_.queue.size());
  // Past the allowed lead the lagging source is taken as silent for the excess.
  return take(longer - common > max_lead_ ? longer - max_lead_ : common);
}

std::vector<float> TrackMixer::drain() { return take(std::max(mic_.queue.size(), system_.queue.size())); }

}  // namespace kelvra::audio
