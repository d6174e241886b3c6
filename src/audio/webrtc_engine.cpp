// The WebRTC audio-processing library (the 0.3 interface) as the echo canceller's engine.

#include <array>
#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include "audio/audio_processor.hpp"
#include "audio/echo_canceller_engine.hpp"
#include "core/log.hpp"
#include "platform/library_calls.hpp"

namespace kelvra::audio {

namespace {

using webrtc::AudioProcessing;

std::string_view code_name(int code) {
  switch (code) {
    case AudioProcessing::kUnspecifiedError: return "unspecified error";
    case AudioProcessing::kCreationFailedError: return "creation failed";
    case AudioProcessing::kUnsupportedComponentError: return "unsupported component";
    case AudioProcessing::kUnsupportedFunctionError: return "unsupported function";
    case AudioProcessing::kNullPointerError: return "null pointer";
    case AudioProcessing::kBadParameterError: return "bad parameter";
    case AudioProcessing::kBadSampleRateError: return "bad sample rate";
    case AudioProcessing::kBadDataLengthError: return "bad data length";
    case AudioProcessing::kBadNumberChannelsError: return "bad number of channels";
    case AudioProcessing::kFileError: return "file error";
    case AudioProcessing::kStreamParameterNotSetError: return "stream parameter not set";
    case AudioProcessing::kNotEnabledError: return "not enabled";
    case AudioProcessing::kBadStreamParameterWarning: return "bad stream parameter";
    default: return "unknown error";
  }
}

// The options the canceller is made with. The library keys each by the address of a static
// object in an inline function of its header (webrtc::Config::identifier<T>()), of which every
// binary has a copy of its own: options keyed by this program's copies are found by the
// library only where the program happens to export them, and are otherwise dropped without a
// word, the canceller running on the library's defaults. They are keyed by the library's own
// objects instead, found by name (below, where the header's function is specialised).
enum class Option : std::size_t { ExperimentalAgc, Intelligibility, ExtendedFilter, DelayAgnostic, ExperimentalNs };
constexpr std::array<const char*, 5> kOptionKeys = {
    "_ZZN6webrtc6Config10identifierINS_15ExperimentalAgcEEEPvvE14id_placeholder",
    "_ZZN6webrtc6Config10identifierINS_15IntelligibilityEEEPvvE14id_placeholder",
    "_ZZN6webrtc6Config10identifierINS_14ExtendedFilterEEEPvvE14id_placeholder",
    "_ZZN6webrtc6Config10identifierINS_13DelayAgnosticEEEPvvE14id_placeholder",
    "_ZZN6webrtc6Config10identifierINS_14ExperimentalNsEEEPvvE14id_placeholder",
};

// The library is opened when the first canceller is made rather than linked: start-up would
// otherwise load it and leave it in the process's global symbol scope, which every later symbol
// lookup of the toolkit and the web engine walks through. Its one entry point used here is the
// factory, found by its C++ name; the rest is the instance's virtual functions and inline code.
struct WebRtcCalls : platform::LibraryCalls {
  AudioProcessing* (*create)(const webrtc::Config&) = nullptr;
  std::array<void*, kOptionKeys.size()> option_keys{};
};

const WebRtcCalls& webrtc_library() {
  static const WebRtcCalls calls = [] {
    WebRtcCalls c;
    if (c.open("WebRTC audio processing", {"libwebrtc_audio_processing.so.1"})) {
      // webrtc::AudioProcessing::Create(const webrtc::Config&)
      c.create = reinterpret_cast<decltype(c.create)>(c.find("_ZN6webrtc15AudioProcessing6CreateERKNS_6ConfigE"));
      for (std::size_t i = 0; i < kOptionKeys.size(); ++i) c.option_keys[i] = c.find(kOptionKeys[i]);
    }
    return c;
  }();
  return calls;
}

// Only called once the library is open (make_webrtc_engine checks first).
void* option_key(Option option) { return webrtc_library().option_keys[static_cast<std::size_t>(option)]; }

}  // namespace
}  // namespace kelvra::audio

namespace webrtc {
#define KELVRA_WEBRTC_OPTION_KEY(T) \
  template <> \
  void* Config::identifier<T>() { \
    return kelvra::audio::option_key(kelvra::audio::Option::T); \
  }
KELVRA_WEBRTC_OPTION_KEY(ExperimentalAgc)
KELVRA_WEBRTC_OPTION_KEY(Intelligibility)
KELVRA_WEBRTC_OPTION_KEY(ExtendedFilter)
KELVRA_WEBRTC_OPTION_KEY(DelayAgnostic)
KELVRA_WEBRTC_OPTION_KEY(ExperimentalNs)
#undef KELVRA_WEBRTC_OPTION_KEY
}  // namespace webrtc

namespace kelvra::audio {
namespace {

core::AppError library_error(std::string_view what, int code) {
  return core::AppError::audio(fmt::format("WebRTC audio processing: {} failed with error {} ({})", what, code,
                                           code_name(code)));
}

webrtc::EchoCancellation::SuppressionLevel echo_level(EchoSuppressionLevel level) {
  switch (level) {
    case EchoSuppressionLevel::Low: return webrtc::EchoCancellation::kLowSuppression;
    case EchoSuppressionLevel::Moderate: return webrtc::EchoCancellation::kModerateSuppression;
    case EchoSuppressionLevel::High: break;
  }
  return webrtc::EchoCancellation::kHighSuppression;
}

webrtc::NoiseSuppression::Level noise_level(NoiseSuppressionLevel level) {
  switch (level) {
    case NoiseSuppressionLevel::Low: return webrtc::NoiseSuppression::kLow;
    case NoiseSuppressionLevel::Moderate: return webrtc::NoiseSuppression::kModerate;
    case NoiseSuppressionLevel::Off:
    case NoiseSuppressionLevel::High: break;
  }
  return webrtc::NoiseSuppression::kHigh;
}

class WebRtcEngine final : public EchoCancellerEngine {
 public:
  explicit WebRtcEngine(std::unique_ptr<AudioProcessing> apm) : apm_(std::move(apm)) {}

  core::Result<void> render(std::span<const float, kAecFrameSize> frame) override {
    const float* src[] = {frame.data()};
    float* dst[] = {render_frame_.data()};
    if (int rc = apm_->ProcessReverseStream(src, config_, config_, dst); rc != AudioProcessing::kNoError)
      return core::fail(library_error("render frame", rc));
    return {};
  }

  core::Result<void> capture(std::span<float, kAecFrameSize> frame) override {
    // The delay line has already aligned the two streams and the canceller runs in its
    // delay-agnostic mode; it still refuses every frame unless some delay is reported, so the
    // extra delay reported is 0.
    if (int rc = apm_->set_stream_delay_ms(0); rc != AudioProcessing::kNoError)
      return core::fail(library_error("setting the stream delay", rc));
    std::copy(frame.begin(), frame.end(), capture_frame_.begin());
    const float* src[] = {capture_frame_.data()};
    float* dst[] = {frame.data()};
    if (int rc = apm_->ProcessStream(src, config_, config_, dst); rc != AudioProcessing::kNoError)
      return core::fail(library_error("capture frame", rc));
    return {};
  }

 private:
  std::unique_ptr<AudioProcessing> apm_;
  webrtc::StreamConfig config_{static_cast<int>(AudioProcessor::kSampleRate), 1, false};
  std::array<float, kAecFrameSize> render_frame_{};
  std::array<float, kAecFrameSize> capture_frame_{};
};

}  // namespace

core::Result<std::unique_ptr<EchoCancellerEngine>> make_webrtc_engine(const AecSettings& settings) {
  const WebRtcCalls& library = webrtc_library();
  if (!library.error.empty()) return core::fail(core::AppError::audio(library.unavailable()));
  webrtc::Config config;
  config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
  config.Set<webrtc::Intelligibility>(new webrtc::Intelligibility(false));
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
  config.Set<webrtc::ExperimentalNs>(new webrtc::ExperimentalNs(settings.transient_suppressor));
  std::unique_ptr<AudioProcessing> apm(library.create(config));
  if (!apm) return core::fail(library_error("creating the processing instance", AudioProcessing::kCreationFailedError));
  const webrtc::StreamConfig mono(static_cast<int>(AudioProcessor::kSampleRate), 1, false);
  const webrtc::ProcessingConfig processing{{mono, mono, mono, mono}};
  if (int rc = apm->Initialize(processing); rc != AudioProcessing::kNoError)
    return core::fail(library_error("initialising", rc));

  core::log_info(kAudioProcessingTarget, "[AudioProcessor] Config: ns={}, ec={}, transient={}, hpf={}",
                 settings.noise_suppression, settings.echo_suppression, settings.transient_suppressor,
                 settings.high_pass_filter);

  const NoiseSuppressionLevel ns = noise_suppression_level(settings.noise_suppression);
  webrtc::EchoCancellation* ec = apm->echo_cancellation();
  webrtc::NoiseSuppression* nsup = apm->noise_suppression();
  const std::pair<std::string_view, int> steps[] = {
      {"setting the echo suppression level",
       ec->set_suppression_level(echo_level(echo_suppression_level(settings.echo_suppression)))},
      {"disabling drift compensation", ec->enable_drift_compensation(false)},
      {"enabling echo cancellation", ec->Enable(true)},
      {"disabling gain control", apm->gain_control()->Enable(false)},
      {"setting the noise suppression level", ns == NoiseSuppressionLevel::Off ? 0 : nsup->set_level(noise_level(ns))},
      {"switching noise suppression", nsup->Enable(ns != NoiseSuppressionLevel::Off)},
      {"disabling voice detection", apm->voice_detection()->Enable(false)},
      {"switching the high-pass filter", apm->high_pass_filter()->Enable(settings.high_pass_filter)},
  };
  for (const auto& [what, rc] : steps)
    if (rc != AudioProcessing::kNoError) return core::fail(library_error(what, rc));
  return std::unique_ptr<EchoCancellerEngine>(std::make_unique<WebRtcEngine>(std::move(apm)));
}

}  // namespace kelvra::audio
