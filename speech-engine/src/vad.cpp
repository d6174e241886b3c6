// The voice-activity detector: the speech/silence decision of pocketsphinx's front end
// (frame energy against the tracked noise floor, with speech and silence run lengths),
// on audio resampled to 16 kHz.

#include <sphinxbase/cmd_ln.h>
#include <sphinxbase/fe.h>

#include <cmath>
#include <string>

#include "engine_internal.hpp"

using namespace kelvra::speech_engine;

struct SherpaOnnxVoiceActivityDetector {
  fe_t* fe = nullptr;
  std::unique_ptr<Resampler> resampler;
  std::vector<float> resampled;
  std::vector<int16_t> pcm;
  std::vector<mfcc_t> cep_store;
  std::vector<mfcc_t*> cep_rows;
  bool speech = false;
  ~SherpaOnnxVoiceActivityDetector() {
    if (fe != nullptr) fe_free(fe);
  }
};

namespace {
constexpr int kCepFrames = 64;
}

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
  if (config->sample_rate <= 0 || !(t.threshold > 0 && t.threshold < 1) || t.min_silence_duration < 0 ||
      t.min_speech_duration < 0 || t.window_size <= 0 || !(buffer_size_in_seconds > 0)) {
    set_last_error("voice-activity settings out of range (threshold in (0, 1), durations not negative, "
                   "positive rate, window and buffer)");
    return nullptr;
  }
  if (!c_text(config->provider).empty() && c_text(config->provider) != "cpu") {
    set_last_error("unsupported provider '" + std::string(c_text(config->provider)) + "' (only cpu)");
    return nullptr;
  }
  // The probability threshold maps onto the front end's energy threshold in decibels above
  // the noise floor: 0.5 gives its default of 2 dB; durations become frame counts.
  const auto frames = [](float seconds) { return std::to_string(std::max(1, static_cast<int>(std::lround(seconds * kFrameRate)))); };
  const std::string threshold = std::to_string(t.threshold * 4.0F);
  const std::string pre = frames(t.min_speech_duration), post = frames(t.min_silence_duration);
  const std::string start = frames(std::min(t.min_speech_duration, 0.1F));
  std::vector<std::string> args = {"-samprate", "16000", "-vad_threshold", threshold, "-vad_prespeech", pre,
                                   "-vad_postspeech", post, "-vad_startspeech", start, "-remove_silence", "yes"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  cmd_ln_t* fe_config = cmd_ln_parse_r(nullptr, fe_get_args(), static_cast<int32>(argv.size()), argv.data(), FALSE);
  if (fe_config == nullptr) {
    set_last_error("the front end refused the voice-activity settings");
    return nullptr;
  }
  fe_t* fe = fe_init_auto_r(fe_config);
  cmd_ln_free_r(fe_config);
  if (fe == nullptr) {
    set_last_error("the voice-activity front end could not be created");
    return nullptr;
  }
  auto* v = new SherpaOnnxVoiceActivityDetector;
  v->fe = fe;
  if (config->sample_rate != kModelRate) v->resampler = std::make_unique<Resampler>(config->sample_rate);
  const int width = fe_get_output_size(fe);
  v->cep_store.resize(static_cast<std::size_t>(kCepFrames * width));
  for (int i = 0; i < kCepFrames; ++i) v->cep_rows.push_back(v->cep_store.data() + static_cast<std::ptrdiff_t>(i) * width);
  fe_start_utt(fe);
  return v;
}

void SherpaOnnxDestroyVoiceActivityDetector(const SherpaOnnxVoiceActivityDetector* vad) { delete vad; }

void SherpaOnnxVoiceActivityDetectorAcceptWaveform(const SherpaOnnxVoiceActivityDetector* vad, const float* samples,
                                                   int32_t n) {
  if (vad == nullptr || samples == nullptr || n <= 0) return;
  auto& v = const_cast<SherpaOnnxVoiceActivityDetector&>(*vad);
  v.pcm.clear();
  if (v.resampler) {
    v.resampled.clear();
    v.resampler->process(samples, static_cast<std::size_t>(n), v.resampled);
    to_pcm16(v.resampled.data(), v.resampled.size(), v.pcm);
  } else {
    to_pcm16(samples, static_cast<std::size_t>(n), v.pcm);
  }
  const int16* p = v.pcm.data();
  size_t left = v.pcm.size();
  while (left > 0) {
    int32 nframes = kCepFrames;
    const size_t before = left;
    fe_process_frames(v.fe, &p, &left, v.cep_rows.data(), &nframes, nullptr);
    v.speech = fe_get_vad_state(v.fe) != 0;
    if (left == before && nframes == 0) break;
  }
}

int32_t SherpaOnnxVoiceActivityDetectorDetected(const SherpaOnnxVoiceActivityDetector* vad) {
  return vad != nullptr && vad->speech ? 1 : 0;
}

}  // extern "C"
