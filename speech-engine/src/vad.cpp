// The voice-activity detector: each window of audio (resampled to 16 kHz) is scored by its
// level above a tracked noise floor, the score is a speech probability compared with the
// threshold, and run lengths of speech and silence windows switch the state.
//
// The noise floor is the level of the quietest window of the last 1.5 s (of the windows so
// far, at the start), so the start of a stream (silence, noise or speech) never reads as
// speech merely because no floor is known yet, the pauses between words keep the floor down
// during speech, and a lasting change of the background is followed within 1.5 s. A speech
// state that outlasts max_speech_duration ends, and what was heard then becomes the floor.

#include <algorithm>
#include <cmath>
#include <deque>
#include <string>

#include "engine_internal.hpp"

using namespace kelvra::speech_engine;

namespace {

// Levels in dB relative to full scale (mean square of samples in [-1, 1]).
constexpr double kSilentLevel = -100.0;
// Windows quieter than this are never speech: digital silence and the hiss of a quiet line.
constexpr double kAudibleLevel = -80.0;
// The speech probability of a window is logistic in its level above the floor: one half at
// kMidpointDb, and the slope's scale is kScaleDb. The default threshold (0.5) therefore asks
// for 6 dB above the floor, 0.9 for about 12.6 dB and 0.1 for about -0.6 dB.
constexpr double kMidpointDb = 6.0;
constexpr double kScaleDb = 3.0;
// The span over which the quietest window sets the floor.
constexpr double kFloorSpanSeconds = 1.5;

double level_of(const float* x, std::size_t n) {
  double e = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (std::isfinite(x[i])) e += static_cast<double>(x[i]) * x[i];
  const double mean = n == 0 ? 0.0 : e / static_cast<double>(n);
  return mean <= 0 ? kSilentLevel : std::max(kSilentLevel, 10.0 * std::log10(mean));
}

}  // namespace

struct SherpaOnnxVoiceActivityDetector {
  std::unique_ptr<Resampler> resampler;
  std::vector<float> window;  // 16 kHz samples of the window being filled
  std::size_t window_samples = 256;
  double window_seconds = 0.016;
  double threshold = 0.5;
  int speech_windows_to_start = 1;
  int silence_windows_to_end = 1;
  int max_speech_windows = 0;  // 0: no limit
  std::size_t floor_windows = 94;  // windows in kFloorSpanSeconds
  // Levels of the last floor_windows windows, kept as a monotonic queue of (window index,
  // level): the front is the quietest.
  std::deque<std::pair<std::int64_t, double>> quietest;
  std::int64_t index = 0;
  int stretch = 0;  // windows since the current stretch of speech began (0: none)
  int silence_run = 0;
  int speech_length = 0;  // windows since the speech state began
  bool speech = false;
  std::vector<float> resampled;

  void window_done() {
    const double level = level_of(window.data(), window.size());
    window.clear();
    while (!quietest.empty() && quietest.back().second >= level) quietest.pop_back();
    quietest.emplace_back(index, level);
    while (quietest.front().first + static_cast<std::int64_t>(floor_windows) <= index) quietest.pop_front();
    ++index;
    const double floor = quietest.front().second;
    const double above = level - floor;
    const double probability = 1.0 / (1.0 + std::exp(-(above - kMidpointDb) / kScaleDb));
    const bool speech_window = level >= kAudibleLevel && probability > threshold;

    // A stretch of speech begins at a speech window and goes on through gaps shorter than
    // the silence that ends speech; it becomes speech once it has lasted min_speech_duration.
    if (speech_window) {
      silence_run = 0;
      ++stretch;
    } else {
      ++silence_run;
      if (stretch > 0) ++stretch;
      if (silence_run >= silence_windows_to_end) stretch = 0;
    }
    if (!speech) {
      if (speech_window && stretch >= speech_windows_to_start) {
        speech = true;
        speech_length = stretch;
      }
      return;
    }
    ++speech_length;
    if (silence_run >= silence_windows_to_end) {
      speech = false;
    } else if (max_speech_windows > 0 && speech_length >= max_speech_windows) {
      // Too long for one stretch of speech: it ends here, and what is heard now counts as
      // the background until something quieter comes.
      speech = false;
      stretch = 0;
      quietest.assign(1, {index - 1, level});
    }
  }

  void take(const float* x, std::size_t n) {
    while (n > 0) {
      const std::size_t room = window_samples - window.size();
      const std::size_t used = std::min(room, n);
      window.insert(window.end(), x, x + used);
      x += used;
      n -= used;
      if (window.size() == window_samples) window_done();
    }
  }
};

extern "C" {

const SherpaOnnxVoiceActivityDetector* SherpaOnnxCreateVoiceActivityDetector(const SherpaOnnxVadModelConfig* config,
                                                                             float buffer_size_in_seconds) {
  clear_last_error();
  if (config == nullptr) {
    set_last_error("no configuration given");
    return nullptr;
  }
  const auto& t = config->ten_vad;
  if (!c_text(config->silero_vad.model).empty()) {
    set_last_error("only the ten_vad detector is supported");
    return nullptr;
  }
  std::error_code ec;
  if (c_text(t.model).empty() || !std::filesystem::is_regular_file(std::string(c_text(t.model)), ec)) {
    set_last_error("voice-activity model file " + std::string(c_text(t.model)) + " not found");
    return nullptr;
  }
  if (config->sample_rate <= 0 || !(t.threshold > 0 && t.threshold < 1) || !(t.min_silence_duration >= 0) ||
      !(t.min_speech_duration >= 0) || !(t.max_speech_duration >= 0) || t.window_size <= 0 ||
      !(buffer_size_in_seconds > 0)) {
    set_last_error("voice-activity settings out of range (threshold in (0, 1), durations not negative, "
                   "positive rate, window and buffer)");
    return nullptr;
  }
  if (!c_text(config->provider).empty() && c_text(config->provider) != "cpu") {
    set_last_error("unsupported provider '" + std::string(c_text(config->provider)) + "' (only cpu)");
    return nullptr;
  }
  auto* v = new SherpaOnnxVoiceActivityDetector;
  // window_size is in samples at the caller's rate; the window covers the same time at 16 kHz.
  v->window_seconds = static_cast<double>(t.window_size) / config->sample_rate;
  v->window_samples = std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(v->window_seconds * kModelRate)));
  v->window_seconds = static_cast<double>(v->window_samples) / kModelRate;
  v->threshold = t.threshold;
  v->floor_windows = std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(kFloorSpanSeconds / v->window_seconds)));
  const auto windows = [&](float seconds) {
    return std::max(1, static_cast<int>(std::lround(static_cast<double>(seconds) / v->window_seconds)));
  };
  v->speech_windows_to_start = windows(t.min_speech_duration);
  v->silence_windows_to_end = windows(t.min_silence_duration);
  v->max_speech_windows = t.max_speech_duration > 0 ? windows(t.max_speech_duration) : 0;
  if (config->sample_rate != kModelRate) v->resampler = std::make_unique<Resampler>(config->sample_rate);
  v->window.reserve(v->window_samples);
  return v;
}

void SherpaOnnxDestroyVoiceActivityDetector(const SherpaOnnxVoiceActivityDetector* vad) { delete vad; }

void SherpaOnnxVoiceActivityDetectorAcceptWaveform(const SherpaOnnxVoiceActivityDetector* vad, const float* samples,
                                                   int32_t n) {
  if (vad == nullptr || samples == nullptr || n <= 0) return;
  auto& v = const_cast<SherpaOnnxVoiceActivityDetector&>(*vad);
  if (v.resampler) {
    v.resampled.clear();
    v.resampler->process(samples, static_cast<std::size_t>(n), v.resampled);
    v.take(v.resampled.data(), v.resampled.size());
  } else {
    v.take(samples, static_cast<std::size_t>(n));
  }
}

int32_t SherpaOnnxVoiceActivityDetectorDetected(const SherpaOnnxVoiceActivityDetector* vad) {
  return vad != nullptr && vad->speech ? 1 : 0;
}

}  // extern "C"
